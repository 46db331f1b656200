/*
 * Spreads a tensor over the SRAM arenas in segments, going round them in turn, and copies it
 * between those segments and one contiguous buffer. The order of the segments is the byte order of
 * the tensor, which gather_tensor and scatter_tensor rely on to find each offset.
 */
#include "zelk/emulator/workloads/segmented_allocation.h"

#include <fmt/format.h>

#include <algorithm>

namespace zelk_emulator {
namespace {

constexpr std::uint32_t SEGMENT_ALIGNMENT = 8;

std::uint32_t aligned(std::uint32_t bytes) {
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
  return (bytes + SEGMENT_ALIGNMENT - 1) / SEGMENT_ALIGNMENT * SEGMENT_ALIGNMENT;
}

}  // namespace

std::uint32_t SegmentedTensor::bytes() const {
  // Counts the data only, not the padding that alignment takes from an arena.
  std::uint32_t total = 0;
  for (const TensorSegment& segment : segments) total += segment.bytes;
  return total;
}

// Has one entry per segment, so an arena appears again once the allocation has gone round.
std::vector<std::uint32_t> SegmentedTensor::arenas() const {
  std::vector<std::uint32_t> out;
  for (const TensorSegment& segment : segments) out.push_back(segment.address / SRAM_ARENA_BYTES);
  return out;
}

// 20 bytes in segments of 8 become 8, 8 and 4 in successive arenas, and the last still uses 8
// bytes of its arena. A request for 0 bytes gives a tensor without segments.
std::expected<SegmentedTensor, EmulatorError> SegmentedAllocator::allocate(std::uint32_t bytes,
                                                                           std::uint32_t segment_bytes,
                                                                           std::uint32_t first_arena) {
  // With segments of 0 bytes, placed would never grow and the loop would not end.
  if (segment_bytes == 0) return std::unexpected(EmulatorError::kernel_failure("segments of 0 bytes"));
  SegmentedTensor tensor;
  std::uint32_t arena = first_arena % SRAM_ARENA_COUNT;
  for (std::uint32_t placed = 0; placed < bytes; arena = (arena + 1) % SRAM_ARENA_COUNT) {
    const std::uint32_t size = std::min(segment_bytes, bytes - placed);
    // A full arena ends the allocation with an error; it is not skipped in favour of the next one.
    if (used_[arena] + aligned(size) > SRAM_ARENA_BYTES) {
      return std::unexpected(EmulatorError::arena_full(arena, used_[arena], aligned(size))
                                 .with_context(fmt::format("allocating a {}-byte tensor", bytes)));
    }
    tensor.segments.push_back({arena * SRAM_ARENA_BYTES + used_[arena], size});
    used_[arena] += aligned(size);
    placed += size;
  }
  return tensor;
}

std::expected<void, EmulatorError> gather_tensor(TileMemory& memory, const SegmentedTensor& tensor,
                                                 std::span<std::byte> out) {
  // A larger buffer is accepted, and the bytes after the tensor are left as they were.
  if (out.size() < tensor.bytes()) {
    return std::unexpected(EmulatorError::kernel_failure(
        fmt::format("gathering a {}-byte tensor into {} bytes", tensor.bytes(), out.size())));
  }
  std::size_t offset = 0;
  for (const TensorSegment& segment : tensor.segments) {
    auto source = memory.bytes(segment.address, segment.bytes);
    if (!source) return std::unexpected(source.error());
    source->read(out.subspan(offset, segment.bytes));
    offset += segment.bytes;
  }
  return {};
}

std::expected<void, EmulatorError> scatter_tensor(TileMemory& memory, const SegmentedTensor& tensor,
                                                  std::span<const std::byte> in) {
  // Input beyond the size of the tensor is ignored.
  if (in.size() < tensor.bytes()) {
    return std::unexpected(EmulatorError::kernel_failure(
        fmt::format("scattering {} bytes into a {}-byte tensor", in.size(), tensor.bytes())));
  }
  std::size_t offset = 0;
  for (const TensorSegment& segment : tensor.segments) {
    auto target = memory.bytes(segment.address, segment.bytes);
    if (!target) return std::unexpected(target.error());
    target->write(in.subspan(offset, segment.bytes));
    offset += segment.bytes;
  }
  return {};
}

}  // namespace zelk_emulator
