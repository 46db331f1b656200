// Logical and physical tile numbering of the T880 card.
//
// A T880 card has 1472 tiles on 23 rows of 64 columns. A tile's physical
// number is its position (row * 64 + column); its logical number is the one
// runners are given. `Topology` holds the logical-to-physical rule as a table
// built once; it is never changed afterwards, so any number of threads may
// query one Topology at the same time without locking.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/exchange/exchange_error.h"

namespace zelk_exchange {

using TileNumber = std::uint16_t;

inline constexpr std::uint16_t T880_ROWS = 23;
inline constexpr std::uint16_t T880_COLUMNS = 64;
inline constexpr std::uint16_t T880_TILE_COUNT = T880_ROWS * T880_COLUMNS;  // 1472

// The fixed T880 numbering rule. Total over all 16-bit inputs; the result has a
// meaning only for logical numbers below 1472 (1472 gives 64, as 2 does).
TileNumber t880_logical_to_physical(TileNumber logical);

class Topology {
 public:
  // The T880 card: entry l holds t880_logical_to_physical(l) for l in 0..1471.
  static Topology t880();

  // The physical number of `logical`, or ExchangeError::Tile(logical) when it
  // lies outside the table.
  std::expected<TileNumber, ExchangeError> physical(TileNumber logical) const;

  std::span<const TileNumber> logical_to_physical() const { return logical_to_physical_; }

 private:
  explicit Topology(std::vector<TileNumber> table) : logical_to_physical_(std::move(table)) {}

  std::vector<TileNumber> logical_to_physical_;
};

// Inverse search: the first logical number in 0..1471 (the T880 tile count,
// whatever the table's length) whose physical number is `physical`; nothing
// when none matches; the lookup's error, unchanged, when one fails. A linear
// scan with no inverse table: up to 1472 lookups per call.
std::expected<std::optional<TileNumber>, ExchangeError> logical_for_physical(const Topology& topology,
                                                                             TileNumber physical);

}  // namespace zelk_exchange
