// One function per graph program; graph_programs.cc dispatches to them.
#pragma once

#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator::graph {

WorkloadResult run_fanout(Card& card, bool corrupt);
WorkloadResult run_reduction(Card& card, bool corrupt);
WorkloadResult run_permutation(Card& card, bool corrupt);
WorkloadResult run_reduction_permutation(Card& card, bool corrupt);
WorkloadResult run_multicast(Card& card, bool corrupt);
WorkloadResult run_compiler_segmented_add(Card& card, bool corrupt);

}  // namespace zelk_emulator::graph
