#include "zelk/emulator/tile_sram.h"

#include <fmt/format.h>
#include <sys/mman.h>

namespace zelk_emulator {
namespace {

constexpr std::size_t CARD_SRAM_BYTES = std::size_t{TILE_COUNT} * TILE_SRAM_BYTES;

// Null when the host refuses. MAP_NORESERVE: the card is mostly untouched, so
// it must not count against the host's commit limit. No huge pages: a program
// touching a few KiB of every tile would have the kernel zero 2 MiB for every
// four tiles (736 MiB for the card) where 4 KiB pages zero a few pages each.
std::byte* map_card_sram() {
  void* memory =
      mmap(nullptr, CARD_SRAM_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, CARD_SRAM_BYTES, MADV_NOHUGEPAGE);  // a hint; without it the card still works
  return static_cast<std::byte*>(memory);
}

}  // namespace

void SramStore::Unmap::operator()(std::byte* memory) const { munmap(memory, CARD_SRAM_BYTES); }

std::expected<std::span<std::byte>, EmulatorError> SramStore::range(TileNumber tile, std::uint64_t address,
                                                                    std::uint64_t size) {
  if (tile >= TILE_COUNT) {
    return std::unexpected(EmulatorError::no_such_tile(tile));
  }
  // Written so that no sum can wrap: address alone is checked first.
  if (address > TILE_SRAM_BYTES || size > TILE_SRAM_BYTES - address) {
    return std::unexpected(EmulatorError::out_of_bounds(tile, address, size));
  }
  if (!card_) {
    card_.reset(map_card_sram());
    if (!card_) {
      return std::unexpected(EmulatorError::host_memory(
          fmt::format("tile {}: the host has no {} KiB left for its SRAM", tile, TILE_SRAM_BYTES / 1024)));
    }
  }
  touched_.set(tile);
  return std::span<std::byte>(card_.get() + std::size_t{tile} * TILE_SRAM_BYTES + address, size);
}

}  // namespace zelk_emulator
