// The tiles' SRAM, reserved once for the whole card and touched lazily.
//
// Most programs use a few KiB of a handful of tiles, yet the graph programs
// touch every tile. One private anonymous mapping of 1472 x 512 KiB is made on
// the first access: the host commits no memory for it, and a page costs
// something only once it is written. (A mapping, or an allocation, per tile
// would cost the host a system call per tile to make and another to free.)
// Every access is bounds-checked and returns an error naming tile, address and
// size instead of touching memory it does not own.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/emulator_error.h"

namespace zelk_emulator {

class SramStore {
 public:
  // `size` bytes of `tile` from `address`, reserving the card's SRAM on first
  // use; a tile starts zeroed. Fails for a tile off the card, a range past the
  // tile's 512 KiB, or a host that cannot reserve the memory; a zero-length
  // range at the very end is allowed and empty.
  std::expected<std::span<std::byte>, EmulatorError> range(TileNumber tile, std::uint64_t address, std::uint64_t size);

  // How many tiles have been handed out by range() so far.
  std::size_t touched_tile_count() const { return touched_.count(); }

 private:
  struct Unmap {
    void operator()(std::byte* memory) const;
  };
  std::unique_ptr<std::byte[], Unmap> card_;  // TILE_COUNT x TILE_SRAM_BYTES, null until first use
  std::bitset<TILE_COUNT> touched_;
};

// What a compute vertex sees: the SRAM of the one tile it runs on. Values are
// copied in and out with memcpy, so any address works for any type.
class TileMemory {
 public:
  TileMemory(SramStore& store, TileNumber tile) : store_(store), tile_(tile) {}

  TileNumber tile() const { return tile_; }

  std::expected<std::span<std::byte>, EmulatorError> bytes(std::uint32_t address, std::uint32_t size) {
    return store_.range(tile_, address, size);
  }

  template <typename T>
    requires std::is_trivially_copyable_v<T> std::expected<void, EmulatorError> load(std::uint32_t address,
                                                                                     std::span<T> out) {
      auto source = store_.range(tile_, address, out.size_bytes());
      if (!source) return std::unexpected(source.error());
      if (!out.empty()) std::memcpy(out.data(), source->data(), out.size_bytes());
      return {};
    }

  template <typename T>
    requires std::is_trivially_copyable_v<T> std::expected<void, EmulatorError> store(std::uint32_t address,
                                                                                      std::span<const T> values) {
      auto target = store_.range(tile_, address, values.size_bytes());
      if (!target) return std::unexpected(target.error());
      if (!values.empty()) std::memcpy(target->data(), values.data(), values.size_bytes());
      return {};
    }

 private:
  SramStore& store_;
  TileNumber tile_;
};

}  // namespace zelk_emulator
