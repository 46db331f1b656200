// The tiles' SRAM, allocated only when a tile is first touched.
//
// Most programs use a few KiB of a handful of tiles, so a card must not pay
// for 1472 x 512 KiB up front. A tile's memory is calloc'd on its first use;
// the pages the host system hands out stay untouched (and free) until written.
// Every access is bounds-checked and returns an error naming tile, address and
// size instead of touching memory it does not own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/emulator_error.h"

namespace zelk_emulator {

class SramStore {
 public:
  SramStore();

  // `size` bytes of `tile` from `address`, allocating the tile on first use.
  // Fails for a tile off the card or a range past the tile's 512 KiB; a
  // zero-length range at the very end is allowed and empty.
  std::expected<std::span<std::byte>, EmulatorError> range(TileNumber tile, std::uint64_t address, std::uint64_t size);

  // How many tiles have been allocated so far.
  std::size_t touched_tile_count() const;

 private:
  struct FreeDeleter {
    void operator()(std::byte* memory) const { std::free(memory); }
  };
  std::vector<std::unique_ptr<std::byte[], FreeDeleter>> tiles_;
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
