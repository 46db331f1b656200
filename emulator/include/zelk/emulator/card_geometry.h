// The shape of the emulated T880 card.
//
// Tiles are addressed by their logical number (what runners are given); the
// profile lists them by physical number through zelk_exchange's T880 topology.
#pragma once

#include <cstdint>

#include "zelk/exchange/topology.h"

namespace zelk_emulator {

using zelk_exchange::TileNumber;

inline constexpr std::uint32_t TILE_COUNT = zelk_exchange::T880_TILE_COUNT;  // 1472
inline constexpr std::uint32_t TILE_SRAM_BYTES = 512 * 1024;

// A tile's SRAM is four arenas (banks) of 128 KiB; the compiler spreads
// tensors over them (workloads/segmented_allocation.h).
inline constexpr std::uint32_t SRAM_ARENA_COUNT = 4;
inline constexpr std::uint32_t SRAM_ARENA_BYTES = TILE_SRAM_BYTES / SRAM_ARENA_COUNT;

// Host-to-device writes travel in packets of at most this many bytes; the
// host-write jitter delays each packet on its own. A page-sized packet keeps
// the jitter's total cost proportional to the data, not to a byte count.
inline constexpr std::uint32_t HOST_PACKET_BYTES = 4096;

}  // namespace zelk_emulator
