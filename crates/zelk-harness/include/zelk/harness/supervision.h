// What code running inside a scenario shares with the harness about the
// child processes it starts: whether the run has been interrupted, which
// scenario the calling thread runs, and which child process group is alive,
// so that an interrupt and the time limit reach it.
//
// The harness handles SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not ignored
// when it started): the first one stops new scenarios from starting, is
// forwarded to every watched process group, and after the kill grace period
// a group still watched gets SIGKILL; a second one sends SIGKILL at once.
// With a time limit, a group watched for longer than the limit gets SIGTERM,
// then SIGKILL after the grace period. The signalling happens on a harness
// thread, never in a signal handler.
//
// Outside a harness run (unit tests of code that starts children) nothing is
// interrupted, there is no time limit and watching a child does nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace zelk_harness {

// Thrown by a scenario step that does not start because the run has been
// interrupted. The harness reports the scenario as not run, not as failed.
class NotRunInterrupted : public std::runtime_error {
 public:
  NotRunInterrupted() : std::runtime_error("not run: interrupted") {}
};

// The signal that interrupted the run, or 0 while it has not been interrupted.
int interrupting_signal();

// Throws NotRunInterrupted when the run has been interrupted.
void throw_if_interrupted();

// Sleeps for `duration`, or less when the run is interrupted meanwhile.
// Returns false when it has been interrupted.
bool sleep_unless_interrupted(std::chrono::milliseconds duration);

// The name of the scenario the calling thread runs; empty outside one.
std::string_view current_scenario_name();

// Why the harness signalled a watched process group, if it did.
struct ChildStop {
  enum class Reason { None, Interrupted, TimedOut };
  Reason reason = Reason::None;
  // Interrupted: the interrupting signal. TimedOut: SIGTERM.
  int signal = 0;
  // The group was sent SIGKILL after the grace period or a second interrupt.
  bool killed = false;
  std::chrono::milliseconds time_limit{0};  // TimedOut: the limit it outlived

  friend bool operator==(const ChildStop&, const ChildStop&) = default;
};

// Watches one child process group from construction to finish(). The caller
// keeps the group's leader unreaped for that whole time (wait with WNOWAIT,
// call finish(), then reap), so that the group id cannot be reused by an
// unrelated process while the harness may still signal it. The time limit
// counts from construction. A group watched after the run was interrupted is
// sent the interrupting signal at once.
class WatchedChild {
 public:
  explicit WatchedChild(pid_t process_group);
  ~WatchedChild();
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  // Stops watching and says whether and why the group was signalled.
  ChildStop finish();

 private:
  friend class Supervision;

  pid_t process_group_;
  std::chrono::steady_clock::time_point watched_since_;
  ChildStop stop_{};
  bool kill_due_ = false;
  std::chrono::steady_clock::time_point kill_at_{};
  bool watched_ = false;
};

}  // namespace zelk_harness
