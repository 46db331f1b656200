/*
 * Maps runners to executable names and back. The reverse lookup tries executable_name on each of
 * ALL_RUNNERS, so both directions share one table, and a runner absent from that list cannot be
 * found by name.
 */
#include "zelk/emulator/runner_name.h"

#include "zelk/runner_names.h"

namespace zelk_emulator {

std::string_view executable_name(RunnerName runner) {
  switch (runner) {
    case RunnerName::HostExchange: return zelk_runners::HOST_EXCHANGE_RUNNER;
    case RunnerName::Graph: return zelk_runners::GRAPH_RUNNER;
    case RunnerName::Randomized: return zelk_runners::RANDOMIZED_RUNNER;
    case RunnerName::Gemm: return zelk_runners::GEMM_RUNNER;
    case RunnerName::AttentionF16: return zelk_runners::ATTENTION_RUNNER;
  }
  // Reached only by a value that matches no case above.
  return "zelk-unknown-runner";
}

std::optional<RunnerName> runner_from_executable_name(std::string_view name) {
  for (const RunnerName runner : ALL_RUNNERS) {
    if (executable_name(runner) == name) return runner;
  }
  return std::nullopt;
}

}  // namespace zelk_emulator
