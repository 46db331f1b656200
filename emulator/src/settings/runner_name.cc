#include "zelk/emulator/runner_name.h"

namespace zelk_emulator {

std::string_view executable_name(RunnerName runner) {
  switch (runner) {
    case RunnerName::HostExchange: return "zelk-host-e2e";
    case RunnerName::Graph: return "zelk-hardware-e2e";
    case RunnerName::Randomized: return "zelk-randomized-e2e";
    case RunnerName::Gemm: return "zelk-gemm-e2e";
    case RunnerName::AttentionF16: return "zelk-attention-f16-e2e";
  }
  return "zelk-unknown-runner";
}

std::optional<RunnerName> runner_from_executable_name(std::string_view name) {
  for (const RunnerName runner : ALL_RUNNERS) {
    if (executable_name(runner) == name) return runner;
  }
  return std::nullopt;
}

}  // namespace zelk_emulator
