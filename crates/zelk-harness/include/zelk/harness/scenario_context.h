// What code running inside a scenario shares with the harness: the one
// interface between the scenarios and the harness that runs them.
//
// - How a scenario fails, and whose fault it is (CaseFailure).
// - The card: which cards the run may use and which one the scenario must
//   (card_list, assigned_card), which one it took (note_card_taken), how long
//   it waited for it (note_card_wait), and how long it may wait
//   (card_wait_limit).
// - The child processes it starts: whether the run has been interrupted,
//   which scenario the calling thread runs, which child process group is
//   alive, so that an interrupt, job control and the time limit reach it, and
//   what a child left behind when it ended.
// - Where the runners' output goes (runner_output_plan, runner_wrote).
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
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_harness {

// ---- How a scenario fails ---------------------------------------------------

// Whose fault a failure is. A scenario *fails* when its runner ran and the
// verdict is against it (Runner: its exit status, its signal, its profile;
// Timeout: it outlived the time limit; Interrupted: the run was interrupted
// while it ran). It is an *error* (Infrastructure) when the harness could not
// run or judge it for a reason outside the card and the stack: the card could
// not be had, the runner could not be started, a file could not be read for a
// reason of the host. A CI re-runs an error elsewhere; a failure is a finding.
enum class FailureCause { Runner, Timeout, Interrupted, Infrastructure };

// "runner", "timeout", "interrupted", "infrastructure": as the json report says it.
std::string_view cause_name(FailureCause cause);

// Thrown by a scenario that fails with `message`. Any other std::exception
// counts as the runner's failure, but std::bad_alloc and std::system_error,
// which say the host ran short, count as infrastructure errors.
class CaseFailure : public std::runtime_error {
 public:
  explicit CaseFailure(const std::string& message, FailureCause cause = FailureCause::Runner)
      : std::runtime_error(message), cause_(cause) {}
  FailureCause cause() const { return cause_; }

 private:
  FailureCause cause_;
};

// ---- The card ---------------------------------------------------------------

// Adds `waited` to the time the calling thread's scenario spent waiting for
// the card (the device lock, the card lock, what earlier runners left
// running): the reports give it apart, and the scenario's own time is the
// rest. Outside a scenario it does nothing.
void note_card_wait(std::chrono::nanoseconds waited);

// How long one wait for the card may last (--lock-timeout); none: for ever.
std::optional<std::chrono::milliseconds> card_wait_limit();

// The cards of the host the run may use (--cards), in the order given;
// empty without a card list: one card, unnamed.
std::span<const std::uint32_t> card_list();

// The card the calling thread's scenario must run on (--each-card); nothing
// when it may take any free card of the list, or outside a scenario.
std::optional<std::uint32_t> assigned_card();

// The card the calling thread's scenario took, for the reports.
void note_card_taken(std::uint32_t card);

// ---- Child processes ----------------------------------------------------------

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
  friend class WatchedGroups;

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

// ---- Runner output -----------------------------------------------------------
//
// Where the standard output and error of the runners that scenarios start go,
// as the harness's options decide, and the way back for captured bytes.
//
// By default a runner inherits the suite's stdout and stderr. With
// `--format json` or `--format junit` the report owns stdout, so a runner's
// stdout is the suite's stderr instead (stdout_to_stderr). With
// `--capture-runner-output` the code that starts a runner connects its two
// streams to pipes and hands every byte it reads to runner_wrote(), which
// passes it on at once to the suite's own stream (stdout or stderr, stdout
// going to stderr as above) and keeps the last 1 MiB of each stream with the
// calling thread's scenario, for the reports.
//
// Outside a harness run (unit tests of code that starts children) nothing is
// captured or moved, and runner_wrote() writes to the process's stdout and
// stderr.
enum class RunnerStream { Stdout, Stderr };

struct RunnerOutputPlan {
  bool capture = false;           // through pipes, passed to runner_wrote()
  bool stdout_to_stderr = false;  // the runner's stdout belongs on the suite's stderr
};

// The plan of the run in progress. Thread-safe.
RunnerOutputPlan runner_output_plan();

// Bytes a runner of the calling thread's scenario wrote on `stream`, in the
// order it wrote them. Thread-safe; each call's bytes are written to the
// suite's stream in one piece and flushed.
void runner_wrote(RunnerStream stream, std::string_view bytes);

}  // namespace zelk_harness
