// How a runner ended, decoded once from the wait status, and its text form:
//   "exit status: 1"
//   "signal: 9 (SIGKILL)"
//   "signal: 11 (SIGSEGV) (core dumped)"
#pragma once

#include <string>

namespace zelk_runtime {

class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(Kind::Exited, code, false); }
  static ExitStatus signaled(int signal, bool core_dumped) { return ExitStatus(Kind::Signaled, signal, core_dumped); }
  // Decodes a status from waitpid(): exited -> code, signalled -> signal and core flag.
  static ExitStatus from_wait_status(int wait_status);

  bool success() const { return kind_ == Kind::Exited && value_ == 0; }

  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  enum class Kind { Exited, Signaled };
  ExitStatus(Kind kind, int value, bool core_dumped) : kind_(kind), value_(value), core_dumped_(core_dumped) {}

  Kind kind_;
  int value_;
  bool core_dumped_;
};

// "SIGSEGV" for 11; empty outside 1..31.
std::string_view linux_signal_name(int signal);

}  // namespace zelk_runtime
