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
#include <cstdint>
#include <span>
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
  bool in_cgroup;  // started inside its cgroup: nothing to join
  int error;       // set by the child when it cannot exec; read after clone returns
  int join_error;  // set by the child when it could not join its cgroup
};

// clone3's arguments, as linux/sched.h declares them (spelled out here, since
// that header and glibc's sched.h define the same names).
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
  std::uint64_t set_tid;
  std::uint64_t set_tid_size;
  std::uint64_t cgroup;
};
constexpr std::uint64_t CLONE_INTO_CGROUP_FLAG = 0x200000000ULL;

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
  if (request.join_fd >= 0 && !context->in_cgroup) {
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

#if defined(__x86_64__)
constexpr bool HAS_CLONE3 = true;

// clone3 as clone(CLONE_VM) does it: the child starts on `args->stack` and
// calls `function(argument)`, which never returns; the parent gets the pid, or
// -errno. glibc has no clone3 wrapper to do this.
__attribute__((no_sanitize("address", "thread", "undefined"))) long clone3_calling(CloneArgs* args,
                                                                                   int (*function)(void*),
                                                                                   void* argument) {
  long result = SYS_clone3;
  // Kept in registers the system call leaves as they are, for the child.
  register void* const child_argument asm("r12") = argument;
  register int (*const child_function)(void*) asm("r13") = function;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r12, %%rdi\n\t"
      "callq *%%r13\n\t"
      "movl %%eax, %%edi\n\t"
      "movl $231, %%eax\n\t"  // exit_group, should it return after all
      "syscall\n\t"
      "ud2\n\t"
      "1:"
      : "+a"(result)
      : "D"(args), "S"(sizeof(CloneArgs)), "r"(child_argument), "r"(child_function)
      : "rcx", "r11", "memory", "cc");
  return result;
}
#else
constexpr bool HAS_CLONE3 = false;

long clone3_calling(CloneArgs*, int (*)(void*), void*) { return -ENOSYS; }
#endif

// Starts the child on `stack`, in this memory and with this thread suspended
// until it has exec'd, as clone() below does; inside the cgroup `cgroup_fd`
// names when it is not -1, which clone() cannot do. Used wherever there is a
// clone3 wrapper, for every launch: a sanitizer's clone() interceptor takes
// a clone for a fork and would run its fork handlers in shared memory.
pid_t clone3_child(ChildContext* context, std::span<std::byte> stack, int cgroup_fd, int* pidfd) {
  CloneArgs args{};
  args.flags =
      CLONE_VM | CLONE_VFORK | (cgroup_fd >= 0 ? CLONE_INTO_CGROUP_FLAG : 0) | (pidfd != nullptr ? CLONE_PIDFD : 0);
  args.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uintptr_t>(stack.data());
  args.stack_size = stack.size();
  args.cgroup = cgroup_fd >= 0 ? static_cast<std::uint64_t>(cgroup_fd) : 0;
  const long result = clone3_calling(&args, &child_main, context);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<pid_t>(result);
}

}  // namespace

std::expected<pid_t, std::error_code> spawn_process(const SpawnRequest& request) {
  // The child's stack. It runs only until the exec, through a handful of
  // system calls; posix_spawn gets by with as little.
  alignas(64) std::byte stack[32 * 1024];

  ChildContext context{
      .request = &request, .parent_mask = {}, .parent = ::getpid(), .in_cgroup = false, .error = 0, .join_error = 0};
  sigset_t all;
  sigfillset(&all);
  // Blocked in this thread until the child has exec'd: no handler may run in
  // the child, and the child restores this thread's mask itself.
  ::pthread_sigmask(SIG_SETMASK, &all, &context.parent_mask);
  pid_t pid = -1;
  if (HAS_CLONE3 && request.cgroup_fd >= 0) {
    context.in_cgroup = true;
    pid = clone3_child(&context, stack, request.cgroup_fd, request.pidfd);
    // Not there (an older kernel, a cgroup that refuses): started as below,
    // and moved in by the write.
    if (pid < 0) context.in_cgroup = false;
  }
  if (HAS_CLONE3 && pid < 0) pid = clone3_child(&context, stack, -1, request.pidfd);
  if (pid < 0) {
    const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (request.pidfd != nullptr ? CLONE_PIDFD : 0);
    pid = ::clone(&child_main, stack + sizeof stack, flags, &context, request.pidfd);
  }
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &context.parent_mask, nullptr);

  if (pid < 0) {
    return std::unexpected(std::error_code(clone_error, std::system_category()));
  }
  if (request.joined != nullptr) {
    *request.joined = context.in_cgroup || (request.join_fd >= 0 && context.join_error == 0);
  }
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
