// Starting a runner process: a clone with CLONE_VM | CLONE_VFORK (clone3
// where there is a wrapper for it, else glibc's clone) and execve, the way
// posix_spawn does it, plus what posix_spawn cannot do in the child before
// the exec:
//
// - the runner leads a process group of its own (the whole group is what an
//   interrupt or the time limit signals, so the runner's children go with it);
// - PR_SET_PDEATHSIG makes the kernel send it SIGKILL when the thread that
//   started it ends, so that a suite killed without a chance to clean up
//   takes its runner along; a suite that died before that was set is caught
//   by comparing getppid() with the suite's pid afterwards. The death signal
//   follows the spawning thread: that thread must outlive the runner, which
//   it does by waiting for it;
// - the descriptors named in `inherited` lose FD_CLOEXEC in the child only,
//   so that the runner inherits them on purpose and nothing else does;
// - `stdin_fd`, `stdout_fd` and `stderr_fd`, when set, become the runner's
//   descriptors 0, 1 and 2 (dup3 in the child; the originals stay
//   close-on-exec). Descriptors 0 to 2 of the suite are open (the harness
//   makes sure of it), so none is another's target;
// - with `pidfd` set, clone hands back a pidfd of the runner (close-on-exec),
//   which polls readable once the runner has ended, for a waiting thread that
//   also reads the runner's pipes;
// - with `join_fd` set (a cgroup's cgroup.procs, container.h), the runner
//   writes "0" to it before its exec and so starts inside the cgroup, before
//   it can start anything itself. A write that fails is not the launch's
//   failure: `joined` says so, and the caller contains the runner otherwise.
//   With `cgroup_fd` set too (the cgroup v2 folder), the runner is started
//   inside it by clone3(CLONE_INTO_CGROUP) instead: moving a process between
//   cgroups waits for the kernel to quiesce (a millisecond or more a launch),
//   starting it there does not. Where clone3 cannot do that (an older
//   kernel, a cgroup that refuses it), the write above is the way in.
//
// No shell and no search path. The runner starts with the signal mask of the
// calling thread, the default action for every signal the suite handles, and
// the default action for SIGPIPE even where the suite ignores it (a runner
// writing to a closed pipe should end as any program would).
// Linux only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <system_error>

namespace zelk_process {

struct SpawnRequest {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::span<const int> inherited;
  int stdin_fd = -1;       // -1: the suite's own stdin
  int stdout_fd = -1;      // -1: the suite's own stdout
  int stderr_fd = -1;      // -1: the suite's own stderr
  int* pidfd = nullptr;    // receives the runner's pidfd when set
  int join_fd = -1;        // cgroup.procs of the runner's container
  int cgroup_fd = -1;      // the container's cgroup v2 folder
  bool* joined = nullptr;  // set to whether the runner joined it
};

// The runner's pid, which is also its process group id. An exec failure
// (missing file, not executable) comes back as its error, the child reaped
// and no pidfd left open.
std::expected<pid_t, std::error_code> spawn_process(const SpawnRequest& request);

}  // namespace zelk_process
