// The harness's side of the child processes in zelk/harness/scenario_context.h:
// the signal handlers, and the thread that forwards interrupts and job
// control and enforces the time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "zelk/harness/scenario_context.h"

namespace zelk_harness {

struct ChildLimits {
  std::optional<std::chrono::milliseconds> time_limit;  // none: a child may run as long as it runs
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
};

// While it exists, a thread signals the watched process groups as
// scenario_context.h describes. One at a time per process.
class SupervisingThread {
 public:
  explicit SupervisingThread(const ChildLimits& limits);
  ~SupervisingThread();
  SupervisingThread(const SupervisingThread&) = delete;
  SupervisingThread& operator=(const SupervisingThread&) = delete;

 private:
  std::thread thread_;
};

// Records an interrupt by `signal`, as the signal handler does. Safe to call
// from a signal handler; tests call it directly.
void note_interrupt(int signal) noexcept;

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT, leaving
// alone any of them that is ignored (as under nohup), as a shell does, and
// for SIGTSTP (unless ignored), SIGCONT and SIGCHLD. The error says why the
// harness cannot watch for signals (no descriptor left for its wake-up): a
// run without that would hang on an interrupt, so it must not start.
std::error_code install_interrupt_handlers();

// From now on a second interrupt ends the process by the first interrupting
// signal within a second, whatever its threads are blocked in (a stalled
// stdout, say), unless the run has ended by itself by then. Only for a
// program: a test process calls note_interrupt() twice and goes on.
void end_process_on_second_interrupt();

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER), so that
// what a runner leaves behind is adopted by the suite and can be waited for
// and, at the end, stopped.
std::error_code become_child_subreaper();

// Called once no scenario runs any more: every outstanding leftover (and any
// other process this process adopted) gets `grace` to end by itself, then
// SIGTERM, after an interrupt the interrupting signal at once instead,
// then `grace` again, then SIGKILL; a second interrupt sends SIGKILL at once.
// Reaps the adopted processes that have ended. Returns when none is alive.
void end_leftovers(std::chrono::milliseconds grace);

// The number of interrupting signals received so far.
unsigned interrupt_count();

// Restores the default action of `signal`, unblocks it and raises it. Returns
// only if that did not end the process.
void end_by_signal(int signal);

// Forgets an interrupt, so that one process can run several interrupted suites (tests only).
void reset_interrupt_for_testing();

}  // namespace zelk_harness
