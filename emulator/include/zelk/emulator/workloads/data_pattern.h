// Test data that gives itself away when it lands in the wrong place.
//
// Every byte depends on the tile, on its own address and on a salt, through a
// 64-bit mix: data shifted by an offset, cut short, read from the wrong tile or
// overwritten by a neighbour's range differs from what is expected almost
// everywhere, and host-written data ('H') differs from device-made data ('D').
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelk/emulator/card_geometry.h"

namespace zelk_emulator {

inline constexpr std::uint64_t HOST_PATTERN = 'H';
inline constexpr std::uint64_t DEVICE_PATTERN = 'D';

inline std::uint64_t mix64(std::uint64_t x) {
  // splitmix64's finaliser: every input bit affects every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline std::byte pattern_byte(TileNumber tile, std::uint64_t address, std::uint64_t salt) {
  return static_cast<std::byte>(mix64((std::uint64_t{tile} << 32) ^ address ^ (salt << 56)) >> 24);
}

// Fills `out` with the pattern of `tile` from `address` on.
inline void fill_pattern(std::span<std::byte> out, TileNumber tile, std::uint64_t address, std::uint64_t salt) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(tile, address + i, salt);
}

// `size` bytes of the pattern of `tile` from `address` on.
inline std::vector<std::byte> pattern_bytes(TileNumber tile, std::uint64_t address, std::size_t size,
                                            std::uint64_t salt) {
  std::vector<std::byte> data(size);
  fill_pattern(data, tile, address, salt);
  return data;
}

}  // namespace zelk_emulator
