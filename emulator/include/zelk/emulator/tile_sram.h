// The tiles' SRAM: one reservation for the whole card, touched lazily.
//
// Programs run the same code on many tiles, so they often use the same
// addresses on all of them: a graph program writes 64 bytes at 0x0 and 0x1000
// of each of the 1472 tiles. The card therefore keeps the same 4 KiB slice of
// every tile side by side, slice s of tile t at
//
//   (s * TILE_COUNT + t) * SRAM_SLICE_BYTES
//
// in one private anonymous mapping of 1472 x 512 KiB, made on first use. The
// host hands out its memory a 4 KiB page at a time, each at the cost of a page
// fault; once 32 slices of one 2 MiB stretch are in use (the same address on
// many tiles), the store asks the host to back that stretch with one huge page
// instead, so a program touching all tiles pays a few dozen faults, not
// thousands. Sparse use (a few tiles, or random addresses) keeps 4 KiB pages
// and never pays for zeroing 2 MiB to use a few KiB.
//
// A range of a tile is thus contiguous only within a slice; SramRange copies
// in and out piece by piece. Every access is bounds-checked and returns an
// error naming tile, address and size instead of touching memory it does not
// own.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/emulator_error.h"

namespace zelk_emulator {

inline constexpr std::uint32_t SRAM_SLICE_BYTES = 4096;

// `size` bytes of one tile's SRAM from `address`, already checked against the
// tile's bounds. Valid while the SramStore that made it lives.
class SramRange {
 public:
  std::uint64_t size() const { return size_; }

  // The bytes from `offset` on, `size` of them; both must lie within this range.
  SramRange subrange(std::uint64_t offset, std::uint64_t size) const { return {card_, tile_, address_ + offset, size}; }

  // `out.size()` (at most size()) bytes from the start of the range.
  void read(std::span<std::byte> out) const;
  // `data.size()` (at most size()) bytes to the start of the range.
  void write(std::span<const std::byte> data) const;
  // All of this range into `target`, which has the same size.
  void copy_to(const SramRange& target) const;

  // Calls `visit(piece, offset)` for each contiguous piece of the range in
  // order; `offset` is the piece's distance from the start of the range.
  template <typename Visit>
  void for_each_piece(Visit&& visit) const {
    std::uint64_t offset = 0;
    while (offset < size_) {
      const std::uint64_t address = address_ + offset;
      const std::uint64_t piece =
          std::min<std::uint64_t>(size_ - offset, SRAM_SLICE_BYTES - address % SRAM_SLICE_BYTES);
      visit(std::span<std::byte>(at(address), piece), offset);
      offset += piece;
    }
  }

 private:
  friend class SramStore;
  SramRange(std::byte* card, TileNumber tile, std::uint64_t address, std::uint64_t size)
      : card_(card), tile_(tile), address_(address), size_(size) {}

  std::byte* at(std::uint64_t address) const {
    const std::uint64_t slice = address / SRAM_SLICE_BYTES;
    return card_ + (slice * TILE_COUNT + tile_) * SRAM_SLICE_BYTES + address % SRAM_SLICE_BYTES;
  }

  std::byte* card_;
  TileNumber tile_;
  std::uint64_t address_;
  std::uint64_t size_;
};

class SramStore {
 public:
  // `size` bytes of `tile` from `address`, reserving the card's SRAM on first
  // use; a tile starts zeroed. Fails for a tile off the card, a range past the
  // tile's 512 KiB, or a host that cannot reserve the memory; a zero-length
  // range at the very end is allowed and empty.
  std::expected<SramRange, EmulatorError> range(TileNumber tile, std::uint64_t address, std::uint64_t size);

  // How many tiles have been handed out by range() so far.
  std::size_t touched_tile_count() const { return touched_.count(); }

 private:
  class Reservation;  // the mapping and which of its slices are in use
  struct DeleteReservation {
    void operator()(Reservation* reservation) const;
  };
  std::unique_ptr<Reservation, DeleteReservation> card_;  // null until first use
  std::bitset<TILE_COUNT> touched_;
};

// Types whose values are their bytes, so they can be copied in and out of SRAM.
template <typename T>
concept TriviallyCopyable = std::is_trivially_copyable_v<T>;

// What a compute vertex sees: the SRAM of the one tile it runs on. Values are
// copied in and out byte for byte, so any address works for any type.
class TileMemory {
 public:
  TileMemory(SramStore& store, TileNumber tile) : store_(store), tile_(tile) {}

  TileNumber tile() const { return tile_; }

  std::expected<SramRange, EmulatorError> bytes(std::uint32_t address, std::uint32_t size) {
    return store_.range(tile_, address, size);
  }

  template <TriviallyCopyable T>
  std::expected<void, EmulatorError> load(std::uint32_t address, std::span<T> out) {
    auto source = store_.range(tile_, address, out.size_bytes());
    if (!source) return std::unexpected(source.error());
    source->read(std::as_writable_bytes(out));
    return {};
  }

  template <TriviallyCopyable T>
  std::expected<void, EmulatorError> store(std::uint32_t address, std::span<const T> values) {
    auto target = store_.range(tile_, address, values.size_bytes());
    if (!target) return std::unexpected(target.error());
    target->write(std::as_bytes(values));
    return {};
  }

 private:
  SramStore& store_;
  TileNumber tile_;
};

}  // namespace zelk_emulator
