#include "zelk/process/interrupts.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zelk_process {
namespace {

// Written by the signal handlers, so lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_first_signal{0};
std::atomic<unsigned> g_signal_count{0};
std::atomic<unsigned> g_stop_requests{0};  // SIGTSTP
std::atomic<unsigned> g_continues{0};      // SIGCONT
std::atomic<unsigned> g_child_events{0};   // SIGCHLD
std::atomic<bool> g_end_on_second_interrupt{false};

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// After a second interrupt the program has this long to write its reports.
constexpr unsigned SECOND_INTERRUPT_DEADLINE_SECONDS = 1;

// The two wake-ups, made once and never closed: a handler may write to them
// at any moment of the process's life.
struct WakeFds {
  int wake = -1;         // every signal: the supervisor looks again
  int interrupted = -1;  // interrupts only: readable for good once interrupted
  int error = 0;

  WakeFds() {
    // Non-blocking: a handler must never block on a counter at its limit.
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      error = errno;
      return;
    }
    interrupted = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (interrupted < 0) error = errno;
  }
};

std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_interrupted_fd{-1};

const WakeFds& wake_fds() {
  static const WakeFds* const fds = [] {
    const auto* made = new WakeFds;
    g_wake_fd.store(made->wake);
    g_interrupted_fd.store(made->interrupted);
    return made;
  }();
  return *fds;
}

// Async-signal-safe. A counter already at its limit holds a wake-up; nothing
// is lost by dropping this one.
void signal_eventfd(int fd) noexcept {
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
}

extern "C" void on_interrupt_signal(int signal) {
  const int saved_errno = errno;
  note_interrupt(signal);
  errno = saved_errno;
}

extern "C" void on_job_control_signal(int signal) {
  const int saved_errno = errno;
  (signal == SIGTSTP ? g_stop_requests : g_continues).fetch_add(1);
  signal_eventfd(g_wake_fd.load());
  errno = saved_errno;
}

// Counted always, but only a child that stopped wakes the supervisor: the
// thread waiting for a child that ended wakes by itself, and a wake-up for
// each runner's end is a context switch on the other processor per launch.
extern "C" void on_child_signal(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  g_child_events.fetch_add(1);
  if (info == nullptr || info->si_code == CLD_STOPPED) signal_eventfd(g_wake_fd.load());
  errno = saved_errno;
}

// The deadline after a second interrupt has passed: end now.
extern "C" void on_second_interrupt_deadline(int) { end_by_signal(g_first_signal.load()); }

bool install_action(int signal, struct sigaction action, bool unless_ignored) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0 || (unless_ignored && current.sa_handler == SIG_IGN)) {
    return false;
  }
  action.sa_flags |= SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal, &action, nullptr) == 0;
}

bool install_handler(int signal, void (*handler)(int), bool unless_ignored) {
  struct sigaction action {};
  action.sa_handler = handler;
  return install_action(signal, action, unless_ignored);
}

}  // namespace

std::error_code install_signal_handlers() {
  // The wake-ups exist before any handler can write to them.
  if (const int error = wake_fds().error; error != 0) return {error, std::system_category()};
  for (const int signal : INTERRUPT_SIGNALS) install_handler(signal, &on_interrupt_signal, true);
  install_handler(SIGTSTP, &on_job_control_signal, true);
  install_handler(SIGCONT, &on_job_control_signal, false);
  struct sigaction on_child {};
  on_child.sa_sigaction = &on_child_signal;
  on_child.sa_flags = SA_SIGINFO;
  install_action(SIGCHLD, on_child, false);
  return {};
}

namespace {

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : INTERRUPT_SIGNALS) sigaddset(&set, signal);
  return set;
}

}  // namespace

void hold_interrupts() noexcept {
  const sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
  const sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_process_on_second_interrupt() {
  install_handler(SIGALRM, &on_second_interrupt_deadline, false);
  g_end_on_second_interrupt.store(true);
}

void note_interrupt(int signal) noexcept {
  int none = 0;
  g_first_signal.compare_exchange_strong(none, signal);
  if (g_signal_count.fetch_add(1) == 1 && g_end_on_second_interrupt.load()) {
    ::alarm(SECOND_INTERRUPT_DEADLINE_SECONDS);
  }
  signal_eventfd(g_interrupted_fd.load());
  signal_eventfd(g_wake_fd.load());
}

int interrupting_signal() { return g_first_signal.load(); }

unsigned interrupt_count() { return g_signal_count.load(); }

int interrupted_fd() { return wake_fds().interrupted; }

bool sleep_unless_interrupted(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  const int fd = interrupted_fd();
  while (interrupting_signal() == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    // Without the descriptor the sleep is whole, checked again every 50 ms.
    const int timeout =
        static_cast<int>(fd >= 0 ? std::min<long long>(left.count(), 60'000) : std::min<long long>(left.count(), 50));
    if (fd >= 0) {
      ::poll(&readable, 1, timeout);
    } else {
      ::usleep(static_cast<useconds_t>(timeout) * 1000);
    }
  }
  return false;
}

void end_by_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal);
}

void reset_interrupt_for_testing() {
  g_first_signal.store(0);
  g_signal_count.store(0);
  if (const int fd = interrupted_fd(); fd >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(fd, &count, sizeof count);
  }
}

JobControlSignals job_control_signals() {
  return {.stops = g_stop_requests.load(), .continues = g_continues.load(), .child_events = g_child_events.load()};
}

int signal_wake_fd() { return wake_fds().wake; }

}  // namespace zelk_process
