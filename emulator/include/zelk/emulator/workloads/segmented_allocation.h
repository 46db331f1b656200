// How the compiler lays tensors out in a tile's segmented SRAM.
//
// A tile's 512 KiB form four arenas of 128 KiB (one per memory bank). To keep
// every bank busy, a tensor is cut into segments of at most a chosen size and
// the segments are dealt round-robin over the arenas, starting at a chosen
// arena; within an arena, segments are packed upwards from the arena's base,
// each aligned to 8 bytes. Code that touches a tensor must therefore walk its
// segment list: consecutive elements may lie in different arenas.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/emulator_error.h"
#include "zelk/emulator/tile_sram.h"

namespace zelk_emulator {

struct TensorSegment {
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
};

struct SegmentedTensor {
  std::vector<TensorSegment> segments{};  // in element order

  std::uint32_t bytes() const;
  // Which arenas the segments lie in, in segment order.
  std::vector<std::uint32_t> arenas() const;
};

class SegmentedAllocator {
 public:
  // Fails when an arena has no room for the next segment.
  std::expected<SegmentedTensor, EmulatorError> allocate(std::uint32_t bytes, std::uint32_t segment_bytes,
                                                         std::uint32_t first_arena);

 private:
  std::array<std::uint32_t, SRAM_ARENA_COUNT> used_{};
};

// Copies a whole tensor between a tile's SRAM and a contiguous buffer.
std::expected<void, EmulatorError> gather_tensor(TileMemory& memory, const SegmentedTensor& tensor,
                                                 std::span<std::byte> out);
std::expected<void, EmulatorError> scatter_tensor(TileMemory& memory, const SegmentedTensor& tensor,
                                                  std::span<const std::byte> in);

}  // namespace zelk_emulator
