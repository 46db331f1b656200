#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "leftovers.h"
#include "supervising_thread.h"

namespace zelk_harness {
namespace {

using Clock = std::chrono::steady_clock;

// Written by the signal handler, so lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_first_signal{0};
std::atomic<unsigned> g_signal_count{0};
std::atomic<unsigned> g_stop_requests{0};  // SIGTSTP
std::atomic<unsigned> g_continues{0};      // SIGCONT
std::atomic<unsigned> g_child_events{0};   // SIGCHLD
std::atomic<int> g_wake_fd{-1};
std::atomic<int> g_interrupted_fd{-1};
std::atomic<bool> g_end_on_second_interrupt{false};

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// After a second interrupt the program has this long to write its reports.
constexpr unsigned SECOND_INTERRUPT_DEADLINE_SECONDS = 1;

// Async-signal-safe. An eventfd counter that is already at its limit holds a
// wake-up; nothing is lost by dropping this one.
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
  (signal == SIGTSTP ? g_stop_requests : signal == SIGCONT ? g_continues : g_child_events).fetch_add(1);
  signal_eventfd(g_wake_fd.load());
  errno = saved_errno;
}

// The deadline after a second interrupt has passed: end now.
extern "C" void on_second_interrupt_deadline(int) { end_by_signal(g_first_signal.load()); }

bool install_handler(int signal, void (*handler)(int), bool unless_ignored) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0 || (unless_ignored && current.sa_handler == SIG_IGN)) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal, &action, nullptr) == 0;
}

void signal_group(pid_t group, int signal) {
  // The group's leader is unreaped while watched, so the id is still its own.
  // A group with only that zombie left has nothing to stop; errors say no more.
  ::kill(-group, signal);
}

}  // namespace

// The process-wide registry of watched groups and the supervising loop.
class WatchedGroups {
 public:
  static WatchedGroups& instance() {
    // Never destroyed: a signal handler or a detached runner may reach it at exit.
    static WatchedGroups* const supervision = new WatchedGroups;
    return *supervision;
  }

  void watch(WatchedChild& child) {
    {
      std::lock_guard lock(mutex_);
      child.watched_since_ = Clock::now();
      child.watched_ = true;
      child.paused_ = false;
      children_.push_back(&child);
      if (const int signal = g_first_signal.load(); signal != 0) {
        interrupt(child, signal, Clock::now());
        if (g_signal_count.load() >= 2) {
          kill_now(child);
        }
      }
    }
    signal_eventfd(wake_);
  }

  ChildStop finish(WatchedChild& child) {
    std::lock_guard lock(mutex_);
    if (child.watched_) {
      std::erase(children_, &child);
      child.watched_ = false;
    }
    return child.stop_;
  }

  bool sleep_unless_interrupted(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !interrupted_.wait_for(lock, duration, [] { return g_first_signal.load() != 0; });
  }

  // Called before the supervising thread starts, so that a stop requested
  // at once is never undone.
  void begin(const ChildLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    stopping_ = false;
  }

  void supervise() {
    for (;;) {
      std::optional<Clock::time_point> next_due;
      bool stop_self = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          limits_ = ChildLimits{};
          return;
        }
        stop_self = step_job_control(Clock::now());
        next_due = step(Clock::now());
      }
      if (stop_self) {
        // The watched groups are stopped; now the harness itself, as SIGTSTP
        // would have done. SIGCONT wakes this loop again.
        ::kill(::getpid(), SIGSTOP);
        continue;
      }
      wait_for_wake(next_due);
    }
  }

  void stop_supervising() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    signal_eventfd(wake_);
  }

  void reset_interrupt() {
    std::lock_guard lock(mutex_);
    g_first_signal.store(0);
    g_signal_count.store(0);
    handled_signals_ = 0;
    if (const int fd = g_interrupted_fd.load(); fd >= 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(fd, &count, sizeof count);
    }
  }

  // Both wake-up descriptors, or the error that kept one from being made.
  std::error_code ready() const { return ready_; }

 private:
  WatchedGroups() {
    // Non-blocking: a handler must never block on a counter at its limit,
    // and the supervising loop reads the wake-ups without waiting.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      ready_ = std::error_code(errno, std::system_category());
      return;
    }
    const int interrupted = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (interrupted < 0) {
      ready_ = std::error_code(errno, std::system_category());
      return;
    }
    g_wake_fd.store(wake_);
    g_interrupted_fd.store(interrupted);
  }

  // Under mutex_. Stops the watched groups on SIGTSTP (then returns true: the
  // caller stops this process), continues them on SIGCONT and moves their
  // deadlines by the time they were stopped, and kills a child that the
  // terminal stopped.
  bool step_job_control(Clock::time_point now) {
    bool stop_self = false;
    if (const unsigned requests = g_stop_requests.load(); requests != handled_stop_requests_) {
      handled_stop_requests_ = requests;
      for (WatchedChild* child : children_) {
        if (!child->paused_) {
          signal_group(child->process_group_, SIGSTOP);
          child->paused_ = true;
          child->paused_since_ = now;
        }
      }
      stop_self = true;
    }
    if (const unsigned continues = g_continues.load(); continues != handled_continues_ && !stop_self) {
      handled_continues_ = continues;
      for (WatchedChild* child : children_) {
        if (child->paused_) {
          signal_group(child->process_group_, SIGCONT);
          const Clock::duration stopped_for = now - child->paused_since_;
          child->watched_since_ += stopped_for;
          child->kill_at_ += stopped_for;
          child->paused_ = false;
        }
      }
    }
    if (const unsigned events = g_child_events.load(); events != handled_child_events_) {
      handled_child_events_ = events;
      for (WatchedChild* child : children_) {
        if (child->stop_.reason != ChildStop::Reason::TerminalStop) kill_if_stopped_by_terminal(*child);
      }
    }
    return stop_self;
  }

  // A child that SIGTTIN or SIGTTOU stopped waits for a terminal that will
  // never be its own: killed, and the stop says why.
  void kill_if_stopped_by_terminal(WatchedChild& child) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.process_group_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != child.process_group_ || info.si_code != CLD_STOPPED ||
        (info.si_status != SIGTTIN && info.si_status != SIGTTOU)) {
      return;
    }
    signal_group(child.process_group_, SIGKILL);
    signal_group(child.process_group_, SIGCONT);
    child.stop_ = {.reason = ChildStop::Reason::TerminalStop, .signal = info.si_status, .killed = true};
  }

  // Under mutex_. Sends what is due now and returns when to look again.
  std::optional<Clock::time_point> step(Clock::time_point now) {
    const unsigned count = g_signal_count.load();
    if (count != handled_signals_) {
      const int signal = g_first_signal.load();
      for (WatchedChild* child : children_) {
        if (child->stop_.reason == ChildStop::Reason::None) {
          interrupt(*child, signal, now);
        }
        if (count >= 2) {
          kill_now(*child);
        }
      }
      if (count >= 2) kill_leftovers_now();
      handled_signals_ = count;
      interrupted_.notify_all();
    }

    std::optional<Clock::time_point> next_due;
    const auto due_at = [&](Clock::time_point due) {
      if (!next_due || due < *next_due) next_due = due;
    };
    for (WatchedChild* child : children_) {
      if (child->paused_) continue;  // its limit waits while it is stopped
      if (child->stop_.reason == ChildStop::Reason::None && limits_.time_limit) {
        const Clock::time_point limit_at = child->watched_since_ + *limits_.time_limit;
        if (now >= limit_at) {
          signal_group(child->process_group_, SIGTERM);
          child->stop_ = {.reason = ChildStop::Reason::TimedOut, .signal = SIGTERM, .time_limit = *limits_.time_limit};
          schedule_kill(*child, now);
        } else {
          due_at(limit_at);
        }
      }
      if (child->kill_due_ && !child->stop_.killed) {
        if (now >= child->kill_at_) {
          kill_now(*child);
        } else {
          due_at(child->kill_at_);
        }
      }
    }
    return next_due;
  }

  // Under mutex_.
  void interrupt(WatchedChild& child, int signal, Clock::time_point now) {
    signal_group(child.process_group_, signal);
    if (child.paused_) {
      signal_group(child.process_group_, SIGCONT);  // so that the signal is acted on
      child.paused_ = false;
    }
    child.stop_ = {.reason = ChildStop::Reason::Interrupted, .signal = signal};
    schedule_kill(child, now);
  }

  void schedule_kill(WatchedChild& child, Clock::time_point now) {
    child.kill_due_ = true;
    child.kill_at_ = now + limits_.kill_grace;
  }

  void kill_now(WatchedChild& child) {
    if (!child.stop_.killed) {
      signal_group(child.process_group_, SIGKILL);
      child.stop_.killed = true;
    }
  }

  void wait_for_wake(std::optional<Clock::time_point> due) {
    int timeout_ms = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
    }
    pollfd readable{.fd = wake_, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, timeout_ms) < 0 && errno != EINTR) {
      // Not expected with one valid descriptor; looking again a little later
      // keeps interrupts and limits working rather than spinning or hanging.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::uint64_t drained = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_, &drained, sizeof drained);
  }

  std::mutex mutex_;  // guards everything below and every watched child's state
  std::condition_variable interrupted_;
  std::vector<WatchedChild*> children_;
  ChildLimits limits_;
  unsigned handled_signals_ = 0;
  unsigned handled_stop_requests_ = 0;
  unsigned handled_continues_ = 0;
  unsigned handled_child_events_ = 0;
  bool stopping_ = false;
  int wake_ = -1;
  std::error_code ready_{};
};

int interrupting_signal() { return g_first_signal.load(); }

unsigned interrupt_count() { return g_signal_count.load(); }

int interrupted_fd() { return g_interrupted_fd.load(); }

void throw_if_interrupted() {
  if (interrupting_signal() != 0) {
    throw NotRunInterrupted();
  }
}

bool sleep_unless_interrupted(std::chrono::milliseconds duration) {
  return WatchedGroups::instance().sleep_unless_interrupted(duration);
}

WatchedChild::WatchedChild(pid_t process_group) : process_group_(process_group) {
  WatchedGroups::instance().watch(*this);
}

WatchedChild::~WatchedChild() { WatchedGroups::instance().finish(*this); }

ChildStop WatchedChild::finish() { return WatchedGroups::instance().finish(*this); }

SupervisingThread::SupervisingThread(const ChildLimits& limits) {
  WatchedGroups& supervision = WatchedGroups::instance();
  supervision.begin(limits);
  thread_ = std::thread([&supervision] { supervision.supervise(); });
}

SupervisingThread::~SupervisingThread() {
  WatchedGroups::instance().stop_supervising();
  thread_.join();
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

std::error_code install_interrupt_handlers() {
  // The wake-ups exist before any handler can write to them.
  if (const std::error_code error = WatchedGroups::instance().ready()) {
    return error;
  }
  for (const int signal : INTERRUPT_SIGNALS) {
    install_handler(signal, &on_interrupt_signal, true);
  }
  install_handler(SIGTSTP, &on_job_control_signal, true);
  install_handler(SIGCONT, &on_job_control_signal, false);
  install_handler(SIGCHLD, &on_job_control_signal, false);
  return {};
}

void end_process_on_second_interrupt() {
  install_handler(SIGALRM, &on_second_interrupt_deadline, false);
  g_end_on_second_interrupt.store(true);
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

void reset_interrupt_for_testing() { WatchedGroups::instance().reset_interrupt(); }

}  // namespace zelk_harness
