// How a runner ended, decoded once from the wait status, and its text form:
//   "exit status: 1"
//   "signal: 9 (SIGKILL)"
//   "signal: 11 (SIGSEGV) (core dumped)"
//
// A status also says whether the suite stopped the runner itself, because the
// run was interrupted or the runner outlived the time limit; a stopped runner
// never counts as a success, whatever its exit status.
#pragma once

#include <string>

#include "zelk/harness/scenario_context.h"

namespace zelk_runtime {

class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(Kind::Exited, code, false); }
  static ExitStatus signaled(int signal, bool core_dumped) { return ExitStatus(Kind::Signaled, signal, core_dumped); }
  // Decodes a status from waitpid(): exited -> code, signalled -> signal and core flag.
  static ExitStatus from_wait_status(int wait_status);

  // `stop` is what the harness did to the runner's process group.
  ExitStatus stopped_by(const zelk_harness::ChildStop& stop) const {
    ExitStatus status = *this;
    status.stop_ = stop;
    return status;
  }

  bool success() const {
    return kind_ == Kind::Exited && value_ == 0 && stop_.reason == zelk_harness::ChildStop::Reason::None;
  }
  bool killed_by(int signal) const { return kind_ == Kind::Signaled && value_ == signal; }
  const zelk_harness::ChildStop& stop() const { return stop_; }

  // How the runner ended, as in the verdict message; says nothing of a stop.
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  enum class Kind { Exited, Signaled };
  ExitStatus(Kind kind, int value, bool core_dumped) : kind_(kind), value_(value), core_dumped_(core_dumped) {}

  Kind kind_;
  int value_;
  bool core_dumped_;
  zelk_harness::ChildStop stop_{};
};

}  // namespace zelk_runtime
