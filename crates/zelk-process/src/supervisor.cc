#include "zelk/process/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "child_pipes.h"
#include "spawn.h"
#include "zelk/process/interrupts.h"
#include "zelk/process/proc_files.h"
#include "zelk/text/system_error_text.h"

namespace zelk_process {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto LOOK_FOR_STOPS_EVERY = 1s;

std::error_code last_error() { return {errno, std::system_category()}; }

// A descriptor closed when its scope ends, whichever way it does.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int opened) : fd(opened) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

void signal_group(pid_t group, int signal) {
  // The group's leader is unreaped while watched, so the id is still its own.
  // A group with only that zombie left has nothing to stop; errors say no more.
  ::kill(-group, signal);
}

void write_and_flush(std::FILE* out, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
}

// Whether the output a child inherited from this process has gone away: a
// pipe or socket whose reader left polls POLLERR. Only what the child writes
// to directly counts: captured output goes through this process's pipes.
bool inherited_output_broken(const OutputPlan& plan) {
  if (plan.capture) return false;
  pollfd outputs[] = {{.fd = plan.stdout_to_stderr ? STDERR_FILENO : STDOUT_FILENO, .events = POLLOUT, .revents = 0},
                      {.fd = STDERR_FILENO, .events = POLLOUT, .revents = 0}};
  if (::poll(outputs, std::size(outputs), 0) <= 0) return false;
  return std::ranges::any_of(outputs, [](const pollfd& output) { return (output.revents & POLLERR) != 0; });
}

// A running child, from its spawn until it has ended.
struct Watched {
  pid_t group = 0;
  Clock::time_point since{};
  ChildStop stop{};
  bool kill_due = false;
  Clock::time_point kill_at{};
  bool paused = false;  // stopped with this process by job control
  Clock::time_point paused_since{};
};

}  // namespace

class Supervisor::State {
 public:
  State(const SupervisorSettings& settings, std::unique_ptr<ContainerFactory> containers, int null_input)
      : settings_(settings), containers_(std::move(containers)), null_input_(null_input) {}

  ~State() {
    if (null_input_ >= 0) ::close(null_input_);
  }

  void start_thread() {
    thread_ = std::thread([this] { supervise(); });
  }

  void stop_thread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  const SupervisorSettings& settings() const { return settings_; }
  Containment containment() const { return containers_->kind(); }

  std::expected<ChildResult, std::error_code> run(const ChildSpec& spec, KeptOutput* keep) {
    std::vector<std::string> environment = spec.environment;
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {spec.program};
    words.insert(words.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string& program = words.front();

    const OutputPlan& plan = settings_.output;
    std::optional<ChildPipes> pipes;
    if (plan.capture) {
      auto opened = ChildPipes::open();
      if (!opened) return std::unexpected(opened.error());
      pipes.emplace(std::move(*opened));
    }
    std::shared_ptr<Container> container = containers_->make_container();
    bool joined = false;
    SpawnRequest request{.path = program.c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .inherited = spec.inherited,
                         .stdin_fd = null_input_,
                         .join_fd = container->join_fd(),
                         .cgroup_fd = container->cgroup_fd(),
                         .joined = &joined};
    OwnedFd pidfd;
    if (pipes) {
      request.stdout_fd = pipes->child_stdout();
      request.stderr_fd = pipes->child_stderr();
      request.pidfd = &pidfd.fd;
    } else if (plan.stdout_to_stderr) {
      request.stdout_fd = STDERR_FILENO;
    }
    const auto pid = spawn_process(request);
    if (pipes) pipes->close_child_ends();
    if (!pid) return std::unexpected(pid.error());
    container->started(*pid, joined);

    Watched watched{.group = *pid};
    watch(watched);
    // Reported only once the child is reaped, so that none is left behind.
    std::error_code pass_on_error;
    if (pipes) {
      pass_on_error = pipes->pass_on_until_ended(pidfd.fd, [&](ChildStream stream, std::string_view bytes) {
        write_and_flush(stream == ChildStream::Stdout && !plan.stdout_to_stderr ? plan.out : plan.err, bytes);
        if (keep != nullptr) (stream == ChildStream::Stdout ? keep->out : keep->err).append(bytes);
      });
    }
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(*pid), &ended, WEXITED | WNOWAIT) == -1) {
      if (errno != EINTR) {
        const std::error_code error = last_error();
        finish(watched);
        return std::unexpected(error);
      }
    }
    const ChildStop stop = finish(watched);
    int wait_status = 0;
    while (::waitpid(*pid, &wait_status, 0) == -1) {
      if (errno != EINTR) return std::unexpected(last_error());
    }

    ChildResult result{.status = ExitStatus::from_wait_status(wait_status).stopped_by(stop),
                       .leftovers = container->leftovers(),
                       .lingering = nullptr};
    // Once the suite's output has gone, every child that fails afterwards may
    // have failed for that: the flag stays.
    if (inherited_output_broken(plan)) output_lost_.store(true);
    if (output_lost_.load()) result.status = result.status.with_output_lost();
    if (!result.leftovers.empty() || container->liveness() != Liveness::Ended) {
      result.lingering = container;
      std::lock_guard lock(mutex_);
      lingering_.push_back(std::move(container));
    }
    if (pass_on_error) return std::unexpected(pass_on_error);
    return result;
  }

  void end_leftovers() {
    unsigned interrupts = interrupt_count();
    // The first interrupt is passed on at once, a second one kills.
    const auto signal_for = [](unsigned count) {
      return count >= 2 ? SIGKILL : count == 1 ? interrupting_signal() : SIGTERM;
    };
    if (any_alive()) {
      if (interrupts == 0 && !wait_until_gone(settings_.kill_grace, interrupts)) interrupts = interrupt_count();
      if (any_alive()) {
        for (const auto& container : alive()) container->signal_all(signal_for(interrupts));
        if (interrupts < 2) wait_until_gone(settings_.kill_grace, interrupts);
      }
    }
    // Whatever is left now is killed for good, and looked at until it has
    // gone: a container that cannot be read right now is tried again.
    for (std::vector<std::shared_ptr<Container>> left = alive(); !left.empty(); left = alive()) {
      for (const auto& container : left) container->kill_all();
    }
    {
      std::lock_guard lock(mutex_);
      lingering_.clear();
    }
    if (settings_.adopts_orphans) end_adopted_children();
  }

 private:
  std::vector<std::shared_ptr<Container>> alive() {
    std::lock_guard lock(mutex_);
    std::erase_if(lingering_, [](const auto& container) { return container->liveness() == Liveness::Ended; });
    return lingering_;
  }

  bool any_alive() { return !alive().empty(); }

  // Up to `limit`; returns early, false, when the interrupt count moves from
  // `interrupts`. True when nothing is left.
  bool wait_until_gone(std::chrono::milliseconds limit, unsigned interrupts) {
    const Clock::time_point until = Clock::now() + limit;
    while (any_alive()) {
      if (Clock::now() >= until || interrupt_count() != interrupts) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // As a child subreaper, every child this process has left is something a
  // runner started: kill each one found and reap, until waitpid says none is
  // left. A list that cannot be read is read again; only waitpid decides.
  static void end_adopted_children() {
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped > 0) continue;
      if (reaped < 0 && errno != EINTR) return;  // ECHILD: none is left
      if (const auto children = children_of_thread(::getpid())) {
        for (const pid_t child : *children) {
          ::kill(child, SIGSTOP);
          ::kill(child, SIGKILL);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  void wake() {
    if (const int fd = signal_wake_fd(); fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
  }

  void watch(Watched& child) {
    {
      std::lock_guard lock(mutex_);
      child.since = Clock::now();
      running_.push_back(&child);
      if (const int signal = interrupting_signal(); signal != 0) {
        interrupt(child, signal, Clock::now());
        if (interrupt_count() >= 2) kill_now(child);
      }
      // The supervising thread looks at the running children when a signal
      // wakes it; it needs waking now only for a deadline this child brings.
      if (!settings_.timeout && !child.kill_due) return;
    }
    wake();
  }

  ChildStop finish(Watched& child) {
    std::lock_guard lock(mutex_);
    std::erase(running_, &child);
    return child.stop;
  }

  void supervise() {
    for (;;) {
      std::optional<Clock::time_point> next_due;
      bool stop_self = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        const Clock::time_point now = Clock::now();
        stop_self = step_job_control(now);
        next_due = step(now);
        // Only a stop's SIGCHLD wakes this loop, and it is lost when another
        // child's is still pending (the kernel keeps one of a kind): the
        // count the other one left is looked at again now and then.
        if (!next_due || *next_due > now + LOOK_FOR_STOPS_EVERY) next_due = now + LOOK_FOR_STOPS_EVERY;
      }
      if (stop_self) {
        // The running groups are stopped; now this process, as SIGTSTP
        // would have done. SIGCONT wakes this loop again.
        ::kill(::getpid(), SIGSTOP);
        continue;
      }
      wait_for_wake(next_due);
    }
  }

  // Under mutex_. Stops the running groups on SIGTSTP (then returns true:
  // the caller stops this process), continues them on SIGCONT and moves their
  // deadlines by the time they were stopped, and kills a child that the
  // terminal stopped.
  bool step_job_control(Clock::time_point now) {
    const JobControlSignals signals = job_control_signals();
    bool stop_self = false;
    if (signals.stops != handled_.stops) {
      handled_.stops = signals.stops;
      for (Watched* child : running_) {
        if (!child->paused) {
          signal_group(child->group, SIGSTOP);
          child->paused = true;
          child->paused_since = now;
        }
      }
      stop_self = true;
    }
    if (signals.continues != handled_.continues && !stop_self) {
      handled_.continues = signals.continues;
      for (Watched* child : running_) {
        if (child->paused) {
          signal_group(child->group, SIGCONT);
          const Clock::duration stopped_for = now - child->paused_since;
          child->since += stopped_for;
          child->kill_at += stopped_for;
          child->paused = false;
        }
      }
    }
    if (signals.child_events != handled_.child_events) {
      handled_.child_events = signals.child_events;
      for (Watched* child : running_) {
        if (child->stop.reason != ChildStop::Reason::TerminalStop) kill_if_stopped_by_terminal(*child);
      }
    }
    return stop_self;
  }

  // A child that SIGTTIN or SIGTTOU stopped waits for a terminal that will
  // never be its own: killed, and the stop says why.
  static void kill_if_stopped_by_terminal(Watched& child) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.group), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != child.group || info.si_code != CLD_STOPPED ||
        (info.si_status != SIGTTIN && info.si_status != SIGTTOU)) {
      return;
    }
    signal_group(child.group, SIGKILL);
    signal_group(child.group, SIGCONT);
    child.stop = {.reason = ChildStop::Reason::TerminalStop, .signal = info.si_status, .killed = true};
  }

  // Under mutex_. Sends what is due now and returns when to look again.
  std::optional<Clock::time_point> step(Clock::time_point now) {
    const unsigned count = interrupt_count();
    if (count != handled_signals_) {
      const int signal = interrupting_signal();
      for (Watched* child : running_) {
        if (child->stop.reason == ChildStop::Reason::None) interrupt(*child, signal, now);
        if (count >= 2) kill_now(*child);
      }
      // A second interrupt ends what children left running too, at once.
      if (count >= 2) {
        for (const auto& container : lingering_) container->signal_all(SIGKILL);
      }
      handled_signals_ = count;
    }

    std::optional<Clock::time_point> next_due;
    const auto due_at = [&](Clock::time_point due) {
      if (!next_due || due < *next_due) next_due = due;
    };
    for (Watched* child : running_) {
      if (child->paused) continue;  // its limit waits while it is stopped
      if (child->stop.reason == ChildStop::Reason::None && settings_.timeout) {
        const Clock::time_point limit_at = child->since + *settings_.timeout;
        if (now >= limit_at) {
          signal_group(child->group, SIGTERM);
          child->stop = {.reason = ChildStop::Reason::TimedOut, .signal = SIGTERM, .timeout = *settings_.timeout};
          schedule_kill(*child, now);
        } else {
          due_at(limit_at);
        }
      }
      if (child->kill_due && !child->stop.killed) {
        if (now >= child->kill_at) {
          kill_now(*child);
        } else {
          due_at(child->kill_at);
        }
      }
    }
    return next_due;
  }

  // Under mutex_.
  void interrupt(Watched& child, int signal, Clock::time_point now) {
    signal_group(child.group, signal);
    if (child.paused) {
      signal_group(child.group, SIGCONT);  // so that the signal is acted on
      child.paused = false;
    }
    child.stop = {.reason = ChildStop::Reason::Interrupted, .signal = signal};
    schedule_kill(child, now);
  }

  void schedule_kill(Watched& child, Clock::time_point now) {
    child.kill_due = true;
    child.kill_at = now + settings_.kill_grace;
  }

  static void kill_now(Watched& child) {
    if (!child.stop.killed) {
      signal_group(child.group, SIGKILL);
      child.stop.killed = true;
    }
  }

  static void wait_for_wake(std::optional<Clock::time_point> due) {
    int timeout_ms = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
    }
    const int fd = signal_wake_fd();
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (fd < 0 || (::poll(&readable, 1, timeout_ms) < 0 && errno != EINTR)) {
      // Not expected with one valid descriptor; looking again a little later
      // keeps interrupts and limits working rather than spinning or hanging.
      std::this_thread::sleep_for(10ms);
    }
    std::uint64_t drained = 0;
    if (fd >= 0) [[maybe_unused]]
      const ssize_t got = ::read(fd, &drained, sizeof drained);
  }

  const SupervisorSettings settings_;
  const std::unique_ptr<ContainerFactory> containers_;
  const int null_input_;

  std::atomic<bool> output_lost_{false};
  std::mutex mutex_;  // guards everything below and every watched child's state
  std::vector<Watched*> running_;
  std::vector<std::shared_ptr<Container>> lingering_;
  unsigned handled_signals_ = 0;
  JobControlSignals handled_ = job_control_signals();
  bool stopping_ = false;
  std::thread thread_;
};

std::expected<std::unique_ptr<Supervisor>, std::string> Supervisor::start(const SupervisorSettings& settings) {
  auto containers = ContainerFactory::make(settings.containment, settings.adopts_orphans);
  if (!containers) return std::unexpected(containers.error());
  // /dev/null for every child's stdin: a child in a background process
  // group that read the terminal would be stopped for ever, and a child has
  // nothing to read from the user anyway.
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) return std::unexpected("/dev/null: " + zelk_text::system_error_text(last_error()));
  auto state = std::make_unique<State>(settings, std::move(*containers), null_input);
  try {
    state->start_thread();
  } catch (const std::system_error& error) {
    return std::unexpected("cannot start the supervising thread: " + zelk_text::system_error_text(error.code()));
  }
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(state)));
}

Supervisor::Supervisor(std::unique_ptr<State> state) : state_(std::move(state)) {}

Supervisor::~Supervisor() { state_->stop_thread(); }

std::expected<ChildResult, std::error_code> Supervisor::run(const ChildSpec& spec, KeptOutput* keep) {
  return state_->run(spec, keep);
}

bool Supervisor::wait_until_empty(Container& container, std::chrono::milliseconds limit) {
  Container* const containers[] = {&container};
  return wait_until_ended(containers, limit);
}

void Supervisor::end_leftovers() { state_->end_leftovers(); }

Containment Supervisor::containment() const { return state_->containment(); }

const SupervisorSettings& Supervisor::settings() const { return state_->settings(); }

}  // namespace zelk_process
