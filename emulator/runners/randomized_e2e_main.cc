// zelk-randomized-e2e: builds a random static exchange graph from
// ZELK_RANDOM_SEED, runs it on the emulated card and checks every byte.
// Graph shape and default seed: zelk/emulator/workloads/random_exchange_graph.h.
#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/random_exchange_graph.h"
#include "zelk/emulator/workloads/runner_main.h"

int main() {
  using namespace zelk_emulator;
  return run_runner<std::uint64_t>(
      RunnerName::Randomized, read_random_seed, [](std::uint64_t seed, const RunnerContext& context) {
        Card card(CardOptions{.record_samples = false});  // writes no profile
        return run_random_exchange_graph(card, build_random_exchange_graph(seed), context.corrupt());
      });
}
