/*
 * Maps logical tile numbers to physical ones on the T880 grid and back. The arithmetic rule fills
 * a table once, forward lookups index that table with a range check, and the reverse lookup
 * searches through those same forward lookups.
 */
#include "zelk/exchange/topology.h"

namespace zelk_exchange {
namespace {

constexpr std::uint16_t PAIRS_PER_BLOCK = T880_ROWS;  // a block holds one pair per row

}  // namespace

TileNumber t880_logical_to_physical(TileNumber logical) {
  // Every intermediate stays below 4256 for any 16-bit input, so the 16-bit
  // arithmetic cannot overflow.
  const unsigned pair = logical / 2U;
  const unsigned lane = logical % 2U;
  const unsigned block = pair / PAIRS_PER_BLOCK;
  unsigned row = pair % PAIRS_PER_BLOCK;
  // For example, logical 46 is pair 23, so block 1 and row 0, which flips to row 22; with column 1
  // that gives 22 * 64 + 1 = 1409.
  if (block % 2U == 1U) {
    row = (T880_ROWS - 1U) - row;  // odd blocks run up the rows
  }
  // Two neighbouring blocks interleave over four columns: the even one takes offsets 0 and 2, the
  // odd one 1 and 3, the lane choosing between them.
  const unsigned column = (block / 2U) * 4U + (block % 2U);
  return static_cast<TileNumber>(row * T880_COLUMNS + column + lane * 2U);
}

Topology Topology::t880() {
  std::vector<TileNumber> table;
  table.reserve(T880_TILE_COUNT);
  for (unsigned logical = 0; logical < T880_TILE_COUNT; ++logical) {
    table.push_back(t880_logical_to_physical(static_cast<TileNumber>(logical)));
  }
  return Topology(std::move(table));
}

std::expected<TileNumber, ExchangeError> Topology::physical(TileNumber logical) const {
  if (logical >= logical_to_physical_.size()) {
    return std::unexpected(ExchangeError(ExchangeError::Tile{logical}));
  }
  return logical_to_physical_[logical];
}

std::expected<std::optional<TileNumber>, ExchangeError> logical_for_physical(const Topology& topology,
                                                                             TileNumber physical) {
  for (unsigned logical = 0; logical < T880_TILE_COUNT; ++logical) {
    auto found = topology.physical(static_cast<TileNumber>(logical));
    if (!found) {
      return std::unexpected(found.error());
    }
    if (*found == physical) {
      return static_cast<TileNumber>(logical);
    }
  }
  // No match is a successful empty result, not an error.
  return std::optional<TileNumber>{};
}

}  // namespace zelk_exchange
