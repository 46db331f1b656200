// One runner launch being prepared: program path, settings, then run().
//
// The runner gets only its own path as argv, /dev/null as its stdin (a runner
// has nothing to read from the suite's user, and reading a terminal from its
// own process group would stop it for ever), inherits the suite's
// working directory, and gets the suite's environment as it is at the moment
// of run() with every setting added or replacing the variable of the same
// name; nothing is removed. Values are raw bytes. Its stdout and stderr are
// the suite's own, or what the harness's plan asks for
// (zelk/harness/scenario_context.h): stdout on the suite's stderr, or both
// through pipes that run() reads while it waits (runner_pipes.h).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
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

  // Starts the runner (no shell, no search path) as the leader of a process
  // group of its own, killed by the kernel if the calling thread ends first
  // (spawn.h), and waits for it. The descriptors in `inherited` are passed
  // on to the runner on purpose; no other descriptor of the suite is.
  //
  // It first waits until whatever earlier runners left running has ended.
  // While it runs, the harness watches its group (zelk/harness/scenario_context.h):
  // an interrupt is forwarded to it, job control reaches it, and the time
  // limit, when one is set, applies; the status then says how the harness
  // stopped it. Without a time limit it waits as long as the runner runs.
  // Once it has ended, what it left running is noted with the scenario. Throws NotRunInterrupted,
  // starting nothing, when the run has already been interrupted. The error
  // is the system's, from starting or from waiting.
  std::expected<ExitStatus, std::error_code> run(std::span<const int> inherited = {}) const;

  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }

 private:
  std::filesystem::path program_;
  std::vector<std::pair<std::string, std::string>> settings_;
};

}  // namespace zelk_runtime
