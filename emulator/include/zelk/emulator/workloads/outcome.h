// How a workload on the card ended: a summary line and, when the card's
// result differs from the host's, the first difference.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/emulator_error.h"

namespace zelk_emulator {

struct Mismatch {
  std::string location;  // "tile 274 address 0x3f", plus what the value is where that helps
  std::string expected;
  std::string actual;

  // "tile 274 address 0x3f: expected 0x5a, actual 0xa5"
  std::string to_string() const;
};

struct WorkloadOutcome {
  std::string summary;               // one line: what ran, on how many tiles, how long
  std::optional<Mismatch> mismatch;  // set when the result is wrong
};

using WorkloadResult = std::expected<WorkloadOutcome, EmulatorError>;

std::string tile_location(TileNumber tile, std::uint64_t address);

// The first byte where `actual` differs from `expected` (same length), as a
// mismatch located at `tile` from `address`; nothing when they are equal.
std::optional<Mismatch> first_byte_mismatch(std::span<const std::byte> expected, std::span<const std::byte> actual,
                                            TileNumber tile, std::uint64_t address);

}  // namespace zelk_emulator
