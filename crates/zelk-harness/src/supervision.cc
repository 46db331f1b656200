#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "supervisor.h"

namespace zelk_harness {
namespace {

using Clock = std::chrono::steady_clock;

// Written by the signal handler, so lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);
std::atomic<int> g_first_signal{0};
std::atomic<unsigned> g_signal_count{0};
std::atomic<int> g_wake_write_fd{-1};

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

thread_local std::string_view t_scenario_name;

void wake(int fd) noexcept {
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
}

extern "C" void on_interrupt_signal(int signal) {
  const int saved_errno = errno;
  note_interrupt(signal);
  errno = saved_errno;
}

void signal_group(pid_t group, int signal) {
  // The group's leader is unreaped while watched, so the id is still its own.
  // A group with only that zombie left has nothing to stop; errors say no more.
  ::kill(-group, signal);
}

}  // namespace

// The process-wide registry of watched groups and the supervising loop.
class Supervision {
 public:
  static Supervision& instance() {
    // Never destroyed: a signal handler or a detached runner may reach it at exit.
    static Supervision* const supervision = new Supervision;
    return *supervision;
  }

  void watch(WatchedChild& child) {
    {
      std::lock_guard lock(mutex_);
      child.watched_since_ = Clock::now();
      child.watched_ = true;
      children_.push_back(&child);
      if (const int signal = g_first_signal.load(); signal != 0) {
        interrupt(child, signal, Clock::now());
        if (g_signal_count.load() >= 2) {
          kill_now(child);
        }
      }
    }
    wake(wake_write_);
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
  void begin(const SupervisionLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    stopping_ = false;
  }

  void supervise() {
    for (;;) {
      std::optional<Clock::time_point> next_due;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          limits_ = SupervisionLimits{};
          return;
        }
        next_due = step(Clock::now());
      }
      wait_for_wake(next_due);
    }
  }

  void stop_supervising() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake(wake_write_);
  }

  void reset_interrupt() {
    std::lock_guard lock(mutex_);
    g_first_signal.store(0);
    g_signal_count.store(0);
    handled_signals_ = 0;
  }

 private:
  Supervision() {
    int fds[2];
    // Non-blocking both ways: the handler must never block on a full pipe,
    // and the supervising loop drains it until it is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
      g_wake_write_fd.store(wake_write_);
    }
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
      handled_signals_ = count;
      interrupted_.notify_all();
    }

    std::optional<Clock::time_point> next_due;
    const auto due_at = [&](Clock::time_point due) {
      if (!next_due || due < *next_due) next_due = due;
    };
    for (WatchedChild* child : children_) {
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
    pollfd readable{.fd = wake_read_, .events = POLLIN, .revents = 0};
    ::poll(&readable, 1, timeout_ms);  // EINTR just means: look again
    char drained[64];
    while (::read(wake_read_, drained, sizeof drained) > 0) {
    }
  }

  std::mutex mutex_;  // guards everything below and every watched child's state
  std::condition_variable interrupted_;
  std::vector<WatchedChild*> children_;
  SupervisionLimits limits_;
  unsigned handled_signals_ = 0;
  bool stopping_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

int interrupting_signal() { return g_first_signal.load(); }

void throw_if_interrupted() {
  if (interrupting_signal() != 0) {
    throw NotRunInterrupted();
  }
}

bool sleep_unless_interrupted(std::chrono::milliseconds duration) {
  return Supervision::instance().sleep_unless_interrupted(duration);
}

std::string_view current_scenario_name() { return t_scenario_name; }

WatchedChild::WatchedChild(pid_t process_group) : process_group_(process_group) {
  Supervision::instance().watch(*this);
}

WatchedChild::~WatchedChild() { Supervision::instance().finish(*this); }

ChildStop WatchedChild::finish() { return Supervision::instance().finish(*this); }

Supervisor::Supervisor(const SupervisionLimits& limits) {
  Supervision& supervision = Supervision::instance();
  supervision.begin(limits);
  thread_ = std::thread([&supervision] { supervision.supervise(); });
}

Supervisor::~Supervisor() {
  Supervision::instance().stop_supervising();
  thread_.join();
}

ScenarioNameScope::ScenarioNameScope(std::string_view name) { t_scenario_name = name; }

ScenarioNameScope::~ScenarioNameScope() { t_scenario_name = {}; }

void note_interrupt(int signal) noexcept {
  int none = 0;
  g_first_signal.compare_exchange_strong(none, signal);
  g_signal_count.fetch_add(1);
  wake(g_wake_write_fd.load());
}

void install_interrupt_handlers() {
  Supervision::instance();  // the wake pipe exists before any handler can write to it
  for (const int signal : INTERRUPT_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = &on_interrupt_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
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

void reset_interrupt_for_testing() { Supervision::instance().reset_interrupt(); }

}  // namespace zelk_harness
