#include "zelk/emulator/tile_sram.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelk_emulator {

SramStore::SramStore() : tiles_(TILE_COUNT) {}

std::expected<std::span<std::byte>, EmulatorError> SramStore::range(TileNumber tile, std::uint64_t address,
                                                                    std::uint64_t size) {
  if (tile >= TILE_COUNT) {
    return std::unexpected(EmulatorError::no_such_tile(tile));
  }
  // Written so that no sum can wrap: address alone is checked first.
  if (address > TILE_SRAM_BYTES || size > TILE_SRAM_BYTES - address) {
    return std::unexpected(EmulatorError::out_of_bounds(tile, address, size));
  }
  auto& memory = tiles_[tile];
  if (!memory) {
    memory.reset(static_cast<std::byte*>(std::calloc(TILE_SRAM_BYTES, 1)));
    if (!memory) {
      return std::unexpected(EmulatorError::host_memory(
          fmt::format("tile {}: the host has no {} KiB left for its SRAM", tile, TILE_SRAM_BYTES / 1024)));
    }
  }
  return std::span<std::byte>(memory.get() + address, size);
}

std::size_t SramStore::touched_tile_count() const {
  return static_cast<std::size_t>(
      std::count_if(tiles_.begin(), tiles_.end(), [](const auto& m) { return m != nullptr; }));
}

}  // namespace zelk_emulator
