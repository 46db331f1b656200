/*
 * Pins the generator to exact outputs for fixed seeds, then checks how ranged draws are derived
 * from them. Two tests run a second generator from the same seed and work out the expected draw
 * from its raw output. With fixed seeds, a failure repeats identically.
 */
#include "zelk/text/wyrand.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk_text {
namespace {

TEST(Wyrand, MatchesThePublishedSequence) {
  Wyrand rng(0x243f6a8885a308d3ULL);
  EXPECT_EQ(rng.next_u64(), 0xc54e4afe19351146ULL);
  EXPECT_EQ(rng.state(), 0x5174f855300f8178ULL);
  // The low 32 bits of the output above are multiplied by the range size and the upper half is
  // kept: 0x19351146 * 1472 >> 32 is 144.
  EXPECT_EQ(*Wyrand(0x243f6a8885a308d3ULL).bounded_u16(0, 1471), 144);

  Wyrand draws(0x243f6a8885a308d3ULL);
  std::vector<std::uint32_t> tiles;
  for (int i = 0; i < 8; ++i) tiles.push_back(draws.below(1472));
  EXPECT_EQ(tiles, (std::vector<std::uint32_t>{144, 956, 34, 1243, 71, 1300, 1157, 1104}));
}

TEST(Wyrand, BoundedDrawsOfTheRoundTripSeeds) {
  struct Case {
    std::uint64_t seed;
    std::vector<std::uint16_t> draws;
  };
  const Case cases[] = {
      {0x243f6a8885a308d3ULL, {144, 956, 34, 1243, 71, 1300, 1157, 1104}},
      {0x13198a2e03707344ULL, {647, 11, 451, 108, 958, 536, 19, 846}},
      {0xa4093822299f31d0ULL, {82, 416, 19, 602, 893, 829, 1187, 1065}},
  };
  for (const Case& c : cases) {
    Wyrand rng(c.seed);
    std::vector<std::uint16_t> drawn;
    for (std::size_t i = 0; i < c.draws.size(); ++i) {
      drawn.push_back(*rng.bounded_u16(0, 1471));
    }
    EXPECT_EQ(drawn, c.draws) << std::hex << c.seed;
  }
}

TEST(Wyrand, EmptyRangeFailsAndFullRangeTakesTheLow16Bits) {
  Wyrand rng(7);
  auto empty = rng.bounded_u16(5, 4);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().low, 5);
  EXPECT_EQ(empty.error().high, 4);
  EXPECT_EQ(rng.state(), 7U) << "an empty range must not consume output";

  Wyrand full(0x243f6a8885a308d3ULL);
  Wyrand reference(0x243f6a8885a308d3ULL);
  // Scaling the low 32 bits by 65536 would give 0x1935 here; taking the low 16 bits directly gives
  // 0x1146.
  EXPECT_EQ(*full.bounded_u16(0, 65535), static_cast<std::uint16_t>(reference.next_u64()));

  Wyrand single(1);
  EXPECT_EQ(*single.bounded_u16(1471, 1471), 1471);
}

TEST(Wyrand, RejectsOutputsBelowTheThreshold) {
  // n = 65175 has the largest threshold of any 16-bit range (65146), so a
  // rejected first output turns up within a few hundred thousand seeds.
  constexpr std::uint32_t n = 65175;
  // Unsigned wraparound makes 0U - n equal 2^32 - n, so this is 2^32 mod n without 64-bit
  // arithmetic.
  constexpr std::uint32_t threshold = (0U - n) % n;
  static_assert(threshold == 65146);
  for (std::uint64_t seed = 0; seed < 5000000; ++seed) {
    Wyrand probe(seed);
    const std::uint64_t m = static_cast<std::uint64_t>(probe.next_u32()) * n;
    if (static_cast<std::uint32_t>(m) >= threshold) {
      continue;
    }
    std::uint64_t accepted = 0;
    do {
      accepted = static_cast<std::uint64_t>(probe.next_u32()) * n;
    } while (static_cast<std::uint32_t>(accepted) < threshold);
    // probe has consumed the rejected outputs and the accepted one, so a fresh generator must end
    // in the same state.
    Wyrand rng(seed);
    EXPECT_EQ(*rng.bounded_u16(0, n - 1), static_cast<std::uint16_t>(accepted >> 32)) << "seed " << seed;
    EXPECT_EQ(rng.state(), probe.state()) << "each rejected output is consumed";
    return;
  }
  FAIL() << "no seed with a rejected first output";
}

TEST(Wyrand, BoundedDrawsCoverTheirRangeAndNothingElse) {
  Wyrand rng(7);
  std::vector<int> seen(6);
  for (int i = 0; i < 600; ++i) {
    const std::uint32_t value = rng.between(10, 15);
    ASSERT_GE(value, 10U);
    ASSERT_LE(value, 15U);
    // The assertions above end the test on a value outside 10..15, which keeps this index within
    // 0..5.
    ++seen[value - 10];
  }
  // An even spread would be 100 per value.
  for (int count : seen) EXPECT_GT(count, 50);
  EXPECT_EQ(Wyrand(3).between(5, 5), 5U);
}

}  // namespace
}  // namespace zelk_text
