/*
 * Builds lists of tile numbers for test settings. The physical host-route list is generated first,
 * each entry is then translated through the topology, and the results are joined as text in that
 * order. The seeded list is separate and takes nothing from the topology.
 */
#include "tile_lists.h"

#include <set>

#include <fmt/format.h>

#include "scenario_failure.h"
#include "zelk/text/wyrand.h"

namespace zelk_runtime {
namespace {

constexpr std::uint16_t HOST_ROUTE_COLUMN = 17;
constexpr std::size_t ROUND_TRIP_TILE_COUNT = 8;
constexpr std::uint16_t LAST_LOGICAL_TILE = zelk_exchange::T880_TILE_COUNT - 1;

}  // namespace

std::string join_tile_numbers(std::span<const std::uint16_t> tiles) { return fmt::format("{}", fmt::join(tiles, ",")); }

std::vector<std::uint16_t> host_route_physical_tiles() {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t column = 0; column < zelk_exchange::T880_COLUMNS; ++column) {
    tiles.push_back(column);
  }
  for (std::uint16_t row = 1; row < zelk_exchange::T880_ROWS; ++row) {
    // Physical numbers run row by row: with 64 columns, row 1 gives 1 * 64 + 17 = 81 and row 22
    // gives 1425.
    tiles.push_back(static_cast<std::uint16_t>(row * zelk_exchange::T880_COLUMNS + HOST_ROUTE_COLUMN));
  }
  return tiles;
}

std::string host_route_logical_tiles(const zelk_exchange::Topology& topology) {
  std::vector<std::uint16_t> logical_tiles;
  for (std::uint16_t physical : host_route_physical_tiles()) {
    auto logical = zelk_exchange::logical_for_physical(topology, physical);
    if (!logical) {
      fail_unexpected(logical.error().diagnostic());
    }
    // The lookup can succeed and still hold no tile, hence two checks before the double
    // dereference.
    if (!logical->has_value()) {
      throw ScenarioFailure("physical T880 tile must have a logical tile");
    }
    logical_tiles.push_back(**logical);
  }
  return join_tile_numbers(logical_tiles);
}

std::vector<std::uint16_t> round_trip_tiles(std::uint64_t seed) {
  zelk_text::Wyrand rng(seed);
  std::set<std::uint16_t> tiles;
  // The set drops repeated draws, so the loop may draw more than eight times.
  while (tiles.size() < ROUND_TRIP_TILE_COUNT) {
    // 0..1471 is never empty, so the draw always yields a number.
    tiles.insert(*rng.bounded_u16(0, LAST_LOGICAL_TILE));
  }
  return {tiles.begin(), tiles.end()};
}

}  // namespace zelk_runtime
