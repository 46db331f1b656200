// Running a built program as a child process, for black-box tests.
//
// The child gets exactly the environment given (plus the sanitizer options of
// the test's own environment, so sanitizer builds behave the same in parent
// and child), its standard output and error are captured, and its standard
// input can come from a file. Started with posix_spawn, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk_emulator::testing {

struct ProcessResult {
  bool exited = false;  // a normal exit; otherwise `signal` says what ended it
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment,
                          const std::optional<std::string>& stdin_path = std::nullopt);

// Printable for assertion messages: "exit 2" / "signal 11", then the streams.
std::string describe(const ProcessResult& result);

}  // namespace zelk_emulator::testing
