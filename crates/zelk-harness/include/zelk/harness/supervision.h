// What code running inside a scenario shares with the harness about the
// child processes it starts: whether the run has been interrupted, which
// scenario the calling thread runs, which child process group is alive, so
// that an interrupt, job control and the time limit reach it, and what a
// child left behind when it ended.
//
// The harness handles SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not ignored
// when it started): the first one stops new scenarios from starting, is
// forwarded to every watched process group, and after the kill grace period
// a group still watched gets SIGKILL; a second one sends SIGKILL at once, to
// the leftovers too, and the program run_harness serves then ends within a
// second, whatever it was blocked in. With a time limit, a group watched for
// longer than the limit gets SIGTERM, then SIGKILL after the grace period.
//
// Job control: SIGTSTP stops every watched group (SIGSTOP) and then the
// harness's own process; SIGCONT continues them. The time limit does not
// count the time a group spent stopped that way. A watched child that the
// terminal stopped (SIGTTIN, SIGTTOU: it read or wrote the terminal from its
// background group) would wait for ever: it is killed at once (SIGKILL) and
// the stop says why. The signalling happens on a harness thread, never in a
// signal handler.
//
// Outside a harness run (unit tests of code that starts children) nothing is
// interrupted, there is no time limit and watching a child does nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A descriptor that polls readable once the run has been interrupted (and
// stays so), for code that waits in poll(); -1 outside a harness run.
int interrupted_fd();

// Why the harness signalled a watched process group, if it did.
struct ChildStop {
  enum class Reason { None, Interrupted, TimedOut, TerminalStop };
  Reason reason = Reason::None;
  // Interrupted: the interrupting signal. TimedOut: SIGTERM. TerminalStop:
  // the signal that stopped the child, SIGTTIN or SIGTTOU (it was then killed).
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
// counts from construction, less the time the group spent stopped by job
// control. A group watched after the run was interrupted is sent the
// interrupting signal at once.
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
  bool paused_ = false;  // stopped with the harness by job control
  std::chrono::steady_clock::time_point paused_since_{};
};

// ---- Leftovers ------------------------------------------------------------
//
// A process that a child left behind: what remained of its process group
// once its leader had ended, or an orphan of its that the harness's process
// adopted (run_harness makes it a child subreaper, so orphaned descendants
// become its children instead of init's).

struct LeftoverProcess {
  pid_t pid = 0;
  std::string name;  // its command name (/proc/PID/comm), as raw bytes

  friend bool operator==(const LeftoverProcess&, const LeftoverProcess&) = default;
};

// Call once the leader of `process_group` has been reaped: finds what the
// group left behind, records it with the calling thread's scenario (the
// reports show it) and as outstanding, and returns it. Orphans are found
// among the processes the harness's process adopted and does not yet know.
std::vector<LeftoverProcess> note_leftovers(pid_t process_group);

// Blocks until every outstanding leftover has ended; once it has waited for
// more than `notice_after`, says once on stderr whom it waits for. Throws
// NotRunInterrupted when the run is interrupted meanwhile.
void wait_for_leftovers(std::chrono::milliseconds notice_after = std::chrono::seconds(1));

}  // namespace zelk_harness
