// Random static exchange graphs for zelk-randomized-e2e.
//
// From one seed (ZELK_RANDOM_SEED, decimal u64; 1 when unset) a wyrand
// generator draws: 16 to 512 distinct tiles, each with a 4 KiB data region at
// its own 64-byte-aligned address; then 3 to 6 exchange phases, each drawing
// 8 to 64 transfers, a transfer reading 4 to 256 bytes of one tile's region
// and writing them to 1 to 6 destinations (a multicast when more than one),
// all 4-byte aligned. A draw that would write a byte twice in its phase, or
// write a byte the phase also reads, is redrawn a few times and then dropped,
// so the graph is valid by construction and its result is well defined. The
// same seed always gives the same graph.
//
// The host writes every region, the card runs one superstep per phase, and the
// host compares every region with its own replay of the phases.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/program.h"
#include "zelk/emulator/settings.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator {

inline constexpr const char* RANDOM_SEED_VARIABLE = "ZELK_RANDOM_SEED";
inline constexpr std::uint64_t RANDOM_SEED_DEFAULT = 1;
inline constexpr std::uint32_t RANDOM_REGION_BYTES = 4096;

struct RandomRegion {
  TileNumber tile = 0;
  std::uint32_t address = 0;
};

struct RandomExchangeGraph {
  std::uint64_t seed = 0;
  std::vector<RandomRegion> regions{};          // one per tile taking part
  std::vector<std::vector<Transfer>> phases{};  // every transfer stays inside the regions
};

std::expected<std::uint64_t, SettingError> read_random_seed(const Environment& environment);

RandomExchangeGraph build_random_exchange_graph(std::uint64_t seed);

WorkloadResult run_random_exchange_graph(Card& card, const RandomExchangeGraph& graph, bool corrupt);

}  // namespace zelk_emulator
