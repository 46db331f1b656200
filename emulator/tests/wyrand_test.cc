/*
 * Pins the generator to known outputs for a fixed seed, then checks the limits and spread of
 * bounded draws.
 */
#include "zelk/emulator/wyrand.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk_emulator {
namespace {

TEST(Wyrand, MatchesThePublishedSequence) {
  Wyrand rng(0x243f6a8885a308d3ULL);
  EXPECT_EQ(rng.next_u64(), 0xc54e4afe19351146ULL);
  EXPECT_EQ(rng.state(), 0x5174f855300f8178ULL);

  // A fresh generator is needed, since the draw above has already advanced the first one.
  Wyrand draws(0x243f6a8885a308d3ULL);
  std::vector<std::uint32_t> tiles;
  for (int i = 0; i < 8; ++i) tiles.push_back(draws.below(1472));
  EXPECT_EQ(tiles, (std::vector<std::uint32_t>{144, 956, 34, 1243, 71, 1300, 1157, 1104}));
}

TEST(Wyrand, BoundedDrawsCoverTheirRangeAndNothingElse) {
  Wyrand rng(7);
  std::vector<int> seen(6);
  for (int i = 0; i < 600; ++i) {
    const std::uint32_t value = rng.between(10, 15);
    ASSERT_GE(value, 10U);
    ASSERT_LE(value, 15U);
    ++seen[value - 10];
  }
  // 600 draws over six values average 100 each; the fixed seed makes the counts repeatable.
  for (int count : seen) EXPECT_GT(count, 50);
  EXPECT_EQ(Wyrand(3).between(5, 5), 5U);
}

}  // namespace
}  // namespace zelk_emulator
