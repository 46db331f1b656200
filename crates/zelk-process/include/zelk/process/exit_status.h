// How a child ended, decoded once from the wait status, and its text form:
//   "exit status: 1"
//   "signal: 9 (SIGKILL)"
//   "signal: 11 (SIGSEGV) (core dumped)"
//
// A status also says whether the supervisor stopped the child itself
// (ChildStop): because the run was interrupted, the child outlived the time
// limit, or the terminal stopped it. A stopped child never counts as a
// success, whatever its exit status. And it says whether the output the
// child inherited from this process had gone away (a reader of the suite's
// stdout that left, as `| head` does) by the time it ended: then whatever
// went wrong with it may be the host's doing, not its own.
#pragma once

#include <chrono>
#include <string>

namespace zelk_process {

// Why the supervisor signalled a child's process group, if it did.
struct ChildStop {
  enum class Reason { None, Interrupted, TimedOut, TerminalStop };
  Reason reason = Reason::None;
  // Interrupted: the interrupting signal. TimedOut: SIGTERM. TerminalStop:
  // the signal that stopped the child, SIGTTIN or SIGTTOU (it was then killed).
  int signal = 0;
  // The group was sent SIGKILL after the grace period or a second interrupt.
  bool killed = false;
  std::chrono::milliseconds timeout{0};  // TimedOut: the timeout it outlived

  friend bool operator==(const ChildStop&, const ChildStop&) = default;
};

class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(Kind::Exited, code, false); }
  static ExitStatus signaled(int signal, bool core_dumped) { return ExitStatus(Kind::Signaled, signal, core_dumped); }
  // Decodes a status from waitpid(): exited -> code, signalled -> signal and core flag.
  static ExitStatus from_wait_status(int wait_status);

  ExitStatus stopped_by(const ChildStop& stop) const {
    ExitStatus status = *this;
    status.stop_ = stop;
    return status;
  }

  ExitStatus with_output_lost() const {
    ExitStatus status = *this;
    status.output_lost_ = true;
    return status;
  }

  bool success() const { return kind_ == Kind::Exited && value_ == 0 && stop_.reason == ChildStop::Reason::None; }
  bool output_lost() const { return output_lost_; }
  bool killed_by(int signal) const { return kind_ == Kind::Signaled && value_ == signal; }
  const ChildStop& stop() const { return stop_; }

  // How the child ended, as in the verdict message; says nothing of a stop.
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  enum class Kind { Exited, Signaled };
  ExitStatus(Kind kind, int value, bool core_dumped) : kind_(kind), value_(value), core_dumped_(core_dumped) {}

  Kind kind_;
  int value_;
  bool core_dumped_;
  ChildStop stop_{};
  bool output_lost_ = false;
};

}  // namespace zelk_process
