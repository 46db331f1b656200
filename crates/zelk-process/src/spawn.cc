#include "spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <utility>

namespace zelk_process {
namespace {

// The kernel's struct sigaction for rt_sigaction (not glibc's, whose mask is
// larger and whose wrapper a sanitizer may intercept).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr int LAST_SIGNAL = 64;
constexpr std::size_t KERNEL_SIGSET_SIZE = sizeof(unsigned long);
constexpr int EXIT_CANNOT_EXEC = 127;

struct ChildContext {
  const SpawnRequest* request;
  sigset_t parent_mask;
  pid_t parent;
  int error;       // set by the child when it cannot exec; read after clone returns
  int join_error;  // set by the child when it could not join its cgroup
};

// Runs in the child, on its own stack but in the parent's memory (the parent
// is suspended until the exec). Only raw system calls: no allocation, no libc
// wrapper that keeps state, nothing a sanitizer instruments or intercepts.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* raw) {
  auto* context = static_cast<ChildContext*>(raw);

  // A handler of the suite's must not run here, in the suite's memory. exec
  // would reset them; until then every signal is blocked, so reset them now.
  // SIGPIPE, which the suite ignores, goes back to its default too.
  for (long signal = 1; signal <= LAST_SIGNAL; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction current;
    if (syscall(SYS_rt_sigaction, signal, nullptr, &current, KERNEL_SIGSET_SIZE) != 0) continue;
    if (current.handler == SIG_DFL || (current.handler == SIG_IGN && signal != SIGPIPE)) continue;
    KernelSigaction default_action;
    default_action.handler = SIG_DFL;
    default_action.flags = 0;
    default_action.restorer = nullptr;
    default_action.mask = 0;
    syscall(SYS_rt_sigaction, signal, &default_action, nullptr, KERNEL_SIGSET_SIZE);
  }

  if (syscall(SYS_setpgid, 0L, 0L) != 0 ||
      syscall(SYS_prctl, static_cast<long>(PR_SET_PDEATHSIG), static_cast<long>(SIGKILL), 0L, 0L, 0L) != 0) {
    context->error = errno;
    syscall(SYS_exit_group, static_cast<long>(EXIT_CANNOT_EXEC));
  }
  // The suite died before the death signal was armed: nobody waits for this runner.
  if (syscall(SYS_getppid) != context->parent) {
    context->error = ESRCH;
    syscall(SYS_exit_group, static_cast<long>(EXIT_CANNOT_EXEC));
  }

  const SpawnRequest& request = *context->request;
  // Into the container before anything else can be started from here.
  if (request.join_fd >= 0) {
    static constexpr char SELF[] = "0";
    long written = -1;
    do {
      written = syscall(SYS_pwrite64, static_cast<long>(request.join_fd), SELF, 1L, 0L);
    } while (written < 0 && errno == EINTR);
    if (written != 1) context->join_error = written < 0 ? errno : EIO;
  }
  for (const int fd : request.inherited) {
    if (syscall(SYS_fcntl, static_cast<long>(fd), static_cast<long>(F_SETFD), 0L) != 0) {
      context->error = errno;
      syscall(SYS_exit_group, static_cast<long>(EXIT_CANNOT_EXEC));
    }
  }

  // dup3 leaves the copy inheritable; a descriptor that already is the
  // standard one only needs to lose close-on-exec.
  const std::pair<int, long> standard_streams[] = {
      {request.stdin_fd, 0L}, {request.stdout_fd, 1L}, {request.stderr_fd, 2L}};
  for (const auto& [fd, standard_fd] : standard_streams) {
    if (fd < 0) continue;
    const long done = fd == standard_fd ? syscall(SYS_fcntl, static_cast<long>(fd), static_cast<long>(F_SETFD), 0L)
                                        : syscall(SYS_dup3, static_cast<long>(fd), standard_fd, 0L);
    if (done < 0) {
      context->error = errno;
      syscall(SYS_exit_group, static_cast<long>(EXIT_CANNOT_EXEC));
    }
  }

  syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &context->parent_mask, nullptr, KERNEL_SIGSET_SIZE);
  syscall(SYS_execve, request.path, request.argv, request.envp);
  context->error = errno;
  syscall(SYS_exit_group, static_cast<long>(EXIT_CANNOT_EXEC));
  return EXIT_CANNOT_EXEC;
}

}  // namespace

std::expected<pid_t, std::error_code> spawn_process(const SpawnRequest& request) {
  // The child's stack. It runs only until the exec, through a handful of
  // system calls; posix_spawn gets by with as little.
  alignas(64) std::byte stack[32 * 1024];

  ChildContext context{.request = &request, .parent_mask = {}, .parent = ::getpid(), .error = 0, .join_error = 0};
  sigset_t all;
  sigfillset(&all);
  // Blocked in this thread until the child has exec'd: no handler may run in
  // the child, and the child restores this thread's mask itself.
  ::pthread_sigmask(SIG_SETMASK, &all, &context.parent_mask);
  const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (request.pidfd != nullptr ? CLONE_PIDFD : 0);
  const pid_t pid = ::clone(&child_main, stack + sizeof stack, flags, &context, request.pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &context.parent_mask, nullptr);

  if (pid < 0) {
    return std::unexpected(std::error_code(clone_error, std::system_category()));
  }
  if (request.joined != nullptr) *request.joined = request.join_fd >= 0 && context.join_error == 0;
  if (context.error != 0) {
    if (request.pidfd != nullptr) {
      ::close(*request.pidfd);
      *request.pidfd = -1;
    }
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(context.error, std::system_category()));
  }
  return pid;
}

}  // namespace zelk_process
