/*
 * Deals tensors out in segments over the SRAM arenas and checks where the segments land, that
 * bytes survive a scatter and gather through one tile's memory, and that a full arena is refused.
 * Each test has its own allocator, so arena use builds up only within a test.
 */
#include "zelk/emulator/workloads/segmented_allocation.h"

#include <gtest/gtest.h>

#include <set>

#include "zelk/emulator/tile_sram.h"

namespace zelk_emulator {
namespace {

TEST(SegmentedAllocation, DealsSegmentsOverTheArenasWithoutOverlap) {
  SegmentedAllocator allocator;
  // The arguments are total bytes, segment size and first arena. 960 / 128 gives seven full
  // segments and one of 64 bytes; 100 / 64 gives 64 and 36, wrapping from arena 3 to 0.
  auto a = allocator.allocate(960, 96, 0);
  auto b = allocator.allocate(960, 128, 1);
  auto c = allocator.allocate(100, 64, 3);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->bytes(), 960U);
  EXPECT_EQ(c->bytes(), 100U);
  EXPECT_EQ(a->arenas(), (std::vector<std::uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
  EXPECT_EQ(b->arenas(), (std::vector<std::uint32_t>{1, 2, 3, 0, 1, 2, 3, 0}));
  EXPECT_EQ(c->arenas(), (std::vector<std::uint32_t>{3, 0}));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto* tensor : {&*a, &*b, &*c}) {
    for (const TensorSegment& segment : tensor->segments) {
      EXPECT_EQ(segment.address % 8, 0U);
      // A segment never straddles two arenas.
      EXPECT_EQ(segment.address / SRAM_ARENA_BYTES, (segment.address + segment.bytes - 1) / SRAM_ARENA_BYTES);
      ranges.emplace_back(segment.address, segment.address + segment.bytes);
    }
  }
  // Once sorted by start, comparing neighbours is enough to find an overlap between any two
  // segments.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
}

TEST(SegmentedAllocation, GatherReadsBackWhatScatterWrote) {
  SegmentedAllocator allocator;
  auto tensor = allocator.allocate(333, 40, 2);
  ASSERT_TRUE(tensor.has_value());
  SramStore store;
  TileMemory memory(store, 17);
  std::vector<std::byte> in(333), out(333);
  // The ninth 40-byte segment holds only 13 bytes. Bytes at the same offset in neighbouring
  // segments differ by 24 (280 mod 256), so swapped segments would show.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::byte>(i * 7 + 1);
  ASSERT_TRUE(scatter_tensor(memory, *tensor, in).has_value());
  ASSERT_TRUE(gather_tensor(memory, *tensor, out).has_value());
  EXPECT_EQ(out, in);
  std::vector<std::byte> too_small(100);
  EXPECT_EQ(gather_tensor(memory, *tensor, too_small).error().kind(), EmulatorError::Kind::KernelFailure);
}

TEST(SegmentedAllocation, AFullArenaIsAnError) {
  SegmentedAllocator allocator;
  ASSERT_TRUE(allocator.allocate(SRAM_ARENA_BYTES, SRAM_ARENA_BYTES, 0).has_value());
  // The first segment must go in arena 0, so this fails instead of moving on to arena 1, which
  // still has room.
  auto next = allocator.allocate(8, 8, 0);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().to_string(),
            "OutOfBounds: allocating a 8-byte tensor: SRAM arena 0 has 131072 of its 131072 bytes in use, no room for "
            "8 more");
  EXPECT_TRUE(allocator.allocate(8, 8, 1).has_value());
}

}  // namespace
}  // namespace zelk_emulator
