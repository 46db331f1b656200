// zelk-hardware-e2e: runs the graph program named by ZELK_GRAPH_TEST over all
// tiles of the emulated card. Programs: zelk/emulator/workloads/graph_programs.h.
#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/graph_programs.h"
#include "zelk/emulator/workloads/runner_main.h"

int main() {
  using namespace zelk_emulator;
  return run_runner<GraphProgram>(RunnerName::Graph, read_graph_program,
                                  [](GraphProgram program, const RunnerContext& context) {
                                    Card card(CardOptions{.record_samples = false});  // writes no profile
                                    return run_graph_program(card, program, context.corrupt());
                                  });
}
