// Settings the suite computes at run time: the host-route tiles drawn from the
// card's topology, and the seeded tile sets of the round-trip cases.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zelk/exchange/topology.h"

namespace zelk_runtime {

// Decimal numbers without leading zeros joined by "," with no spaces.
std::string join_tile_numbers(std::span<const std::uint16_t> tiles);

// Every column of row 0, then column 17 of rows 1 to 22: 86 physical tiles
// that take every row and every column value of the card.
std::vector<std::uint16_t> host_route_physical_tiles();

// The logical numbers of host_route_physical_tiles(), in that order, joined.
// Throws "physical T880 tile must have a logical tile" when one has none, and
// the unexpected-error message when the topology lookup fails.
std::string host_route_logical_tiles(const zelk_exchange::Topology& topology);

// Draws logical tiles in 0..1471 from a generator seeded with `seed` until
// eight distinct ones are held; returns them ascending.
std::vector<std::uint16_t> round_trip_tiles(std::uint64_t seed);

}  // namespace zelk_runtime
