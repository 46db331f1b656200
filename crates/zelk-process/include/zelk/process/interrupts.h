// The process's interrupts and job control, as signal handlers see them.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT interrupt the run: the first one is
// remembered (interrupting_signal) and wakes every wait that watches
// interrupted_fd(); the supervisor (supervisor.h) forwards it to the running
// children. SIGTSTP, SIGCONT and a SIGCHLD for a stopped child only wake the
// supervisor, which stops, continues or inspects its children on its own
// thread: nothing but counting and writing an eventfd happens in a handler.
//
// These flags are the only process-wide state of the child layer: a signal
// handler can reach nothing else. Without install_signal_handlers() (unit
// tests of code that starts children) nothing is ever interrupted unless a
// test calls note_interrupt() itself.
#pragma once

#include <chrono>
#include <system_error>

namespace zelk_process {

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT, leaving
// alone any of them that is ignored (as under nohup), as a shell does, and
// for SIGTSTP (unless ignored), SIGCONT and SIGCHLD. The error says why they
// cannot be watched (no descriptor left for the wake-ups): a run without
// them would hang on an interrupt, so it must not start.
std::error_code install_signal_handlers();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread. A
// program calls it as early as it can (a constructor, before main), so that
// an interrupt that comes before install_signal_handlers() waits instead of
// ending the process with no report.
void hold_interrupts() noexcept;

// Unblocks them again, after install_signal_handlers(): an interrupt that
// came meanwhile, or that the parent left pending, is handled now. Also
// undoes a mask the program may have inherited with them blocked.
void release_interrupts();

// From now on a second interrupt ends the process by the first interrupting
// signal within a second, whatever its threads are blocked in (a stalled
// stdout, say). Only for a program: a test process calls note_interrupt()
// twice and goes on.
void end_process_on_second_interrupt();

// Records an interrupt by `signal`, as the handler does. Async-signal-safe.
void note_interrupt(int signal) noexcept;

// The signal that interrupted the run, or 0 while it has not been interrupted.
int interrupting_signal();

// The number of interrupting signals received so far.
unsigned interrupt_count();

// Polls readable once the run has been interrupted, and stays so; -1 when
// no descriptor could be made.
int interrupted_fd();

// Sleeps for `duration`, or less when the run is interrupted meanwhile.
// False when it has been interrupted.
bool sleep_unless_interrupted(std::chrono::milliseconds duration);

// Restores the default action of `signal`, unblocks it and raises it.
// Returns only if that did not end the process.
void end_by_signal(int signal);

// Forgets an interrupt, so that one test process can run several
// interrupted runs.
void reset_interrupt_for_testing();

// For the supervisor: how many SIGTSTP, SIGCONT and SIGCHLD arrived so far,
// and the descriptor every signal above wakes.
struct JobControlSignals {
  unsigned stops = 0;
  unsigned continues = 0;
  unsigned child_events = 0;
};
JobControlSignals job_control_signals();
int signal_wake_fd();

}  // namespace zelk_process
