// The graph programs of zelk-hardware-e2e, chosen by ZELK_GRAPH_TEST.
//
// Each runs over all 1472 tiles, each tile starting with its own 64-byte block
// of 32-bit words written by the host, and each result is compared word for
// word with the host's own computation of the same graph:
//
//   fanout                  tile 0 multicasts its block to the other 1471 tiles
//   reduction               a binary tree of exchange and add steps sums every
//                           tile's block into tile 0 (11 rounds)
//   permutation             tile i sends its block to tile (739 i + 17) mod 1472
//   reduction-permutation   sparse compute, then a dense exchange: in groups of
//                           16 tiles the members send to their leader, only the
//                           92 leaders add, then every tile joins the permutation
//   multicast               in one phase every tile multicasts its block to the
//                           next three tiles: each receiver also sends
//   compiler-segmented-add  c = a + b on every tile, with a, b and c allocated in
//                           segments spread over the four SRAM arenas of a tile
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "zelk/emulator/card.h"
#include "zelk/emulator/settings.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator {

inline constexpr const char* GRAPH_TEST_VARIABLE = "ZELK_GRAPH_TEST";

enum class GraphProgram { Fanout, Reduction, Permutation, ReductionPermutation, Multicast, CompilerSegmentedAdd };

std::span<const GraphProgram> all_graph_programs();
std::string_view graph_program_name(GraphProgram program);

// ZELK_GRAPH_TEST is required; an unknown name lists the valid ones.
std::expected<GraphProgram, SettingError> read_graph_program(const Environment& environment);

// With `corrupt`, one result byte is flipped on the card before it is read back.
WorkloadResult run_graph_program(Card& card, GraphProgram program, bool corrupt);

}  // namespace zelk_emulator
