/*
 * Finds the first difference between expected and actual bytes and words it for a report.
 */
#include "zelk/emulator/workloads/outcome.h"

#include <fmt/format.h>

namespace zelk_emulator {

std::string Mismatch::to_string() const {
  return fmt::format("{}: expected {}, actual {}", location, expected, actual);
}

std::string tile_location(TileNumber tile, std::uint64_t address) {
  return fmt::format("tile {} address {:#x}", tile, address);
}

// A differing byte takes precedence over differing lengths. If the shared part is equal, the
// mismatch is placed where the shorter span ends: 8 bytes expected and 6 read at 0x100 give 0x106.
// No value means equal, also for two empty spans.
std::optional<Mismatch> first_byte_mismatch(std::span<const std::byte> expected, std::span<const std::byte> actual,
                                            TileNumber tile, std::uint64_t address) {
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] != actual[i]) {
      // The width of 4 includes the 0x, so 5 prints as 0x05.
      return Mismatch{tile_location(tile, address + i), fmt::format("{:#04x}", std::to_integer<unsigned>(expected[i])),
                      fmt::format("{:#04x}", std::to_integer<unsigned>(actual[i]))};
    }
  }
  if (expected.size() != actual.size()) {
    return Mismatch{tile_location(tile, address + std::min(expected.size(), actual.size())),
                    fmt::format("{} bytes", expected.size()), fmt::format("{} bytes", actual.size())};
  }
  return std::nullopt;
}

}  // namespace zelk_emulator
