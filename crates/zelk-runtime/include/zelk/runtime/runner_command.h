// One runner launch being prepared: program path, settings, then run().
//
// The runner gets only its own path as argv, inherits the suite's standard
// streams and working directory, and gets the suite's environment as it is at
// the moment of run() with every setting added or replacing the variable of
// the same name; nothing is removed. Values are raw bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zelk/runtime/exit_status.h"

namespace zelk_runtime {

class RunnerCommand {
 public:
  explicit RunnerCommand(std::filesystem::path program) : program_(std::move(program)) {}

  // Setting a name twice keeps the later value, in the position of the first.
  void set(std::string name, std::string value);

  // Starts the runner with posix_spawn (no shell, no search path) and waits
  // for it, retrying waitpid on EINTR. No time limit: waits as long as the
  // runner runs. The error is the system's, from starting or from waiting.
  std::expected<ExitStatus, std::error_code> run() const;

  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }

 private:
  std::filesystem::path program_;
  std::vector<std::pair<std::string, std::string>> settings_;
};

}  // namespace zelk_runtime
