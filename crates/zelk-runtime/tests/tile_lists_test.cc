/*
 * Checks the host-route and round-trip tile lists against values written out in full. The
 * host-route list is compared once as physical numbers and once as the comma-separated logical
 * text. The round-trip list depends on a seed, so three fixed seeds pin exact results, and a
 * search over further seeds finds one whose draws collide.
 */
#include "suite/tile_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zelk/runtime/launch.h"
#include "zelk/text/wyrand.h"

namespace zelk_runtime {
namespace {

TEST(HostRouteTiles, CoverEveryRowAndColumnInTheirOrder) {
  const std::vector<std::uint16_t> physical = host_route_physical_tiles();
  ASSERT_EQ(physical.size(), 86U);
  // The fatal size check must come first, as stepping back 26 from the end of a shorter vector is
  // undefined. The tail is 60 to 63, then 22 numbers 64 apart: 81 + 21 * 64 = 1425.
  const std::vector<std::uint16_t> last_26(physical.end() - 26, physical.end());
  EXPECT_EQ(last_26,
            (std::vector<std::uint16_t>{60,  61,  62,  63,  81,  145, 209,  273,  337,  401,  465,  529,  593,
                                        657, 721, 785, 849, 913, 977, 1041, 1105, 1169, 1233, 1297, 1361, 1425}));
}

TEST(HostRouteTiles, LogicalNumbersFormTheExactRunnerText) {
  // Group r of the first 64 entries is 92r, 92r+90, 92r+1, 92r+91, so r = 1 gives 92,182,93,183.
  const std::string expected =
      "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,644,"
      "734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,1195,1196,"
      "1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,436,434,432,"
      "430,428,426,424,422,420,418,416,414";
  const std::string text = host_route_logical_tiles(zelk_exchange::Topology::t880());
  EXPECT_EQ(text.size(), 357U);
  EXPECT_EQ(text, expected);
}

TEST(RoundTripTiles, EightDistinctTilesAscending) {
  struct Case {
    std::uint64_t seed;
    std::string tiles;
  };
  const Case cases[] = {
      {0x243f6a8885a308d3ULL, "34,71,144,956,1104,1157,1243,1300"},
      {0x13198a2e03707344ULL, "11,19,108,451,536,647,846,958"},
      {0xa4093822299f31d0ULL, "19,82,416,602,829,893,1065,1187"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_tile_numbers(round_trip_tiles(c.seed)), c.tiles);
  }
}

TEST(RoundTripTiles, RepeatedDrawsAreDroppedUntilEightAreHeld) {
  // Find a seed whose first eight draws repeat a number; the set must still
  // reach eight members, ascending.
  for (std::uint64_t seed = 0; seed < 100000; ++seed) {
    zelk_text::Wyrand rng(seed);
    std::vector<std::uint16_t> first_eight;
    for (int i = 0; i < 8; ++i) {
      first_eight.push_back(*rng.bounded_u16(0, 1471));
    }
    std::vector<std::uint16_t> sorted = first_eight;
    std::sort(sorted.begin(), sorted.end());
    // Eight distinct draws would not exercise the dropping of repeats, so such a seed is passed
    // over.
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
      continue;
    }
    const std::vector<std::uint16_t> tiles = round_trip_tiles(seed);
    ASSERT_EQ(tiles.size(), 8U);
    EXPECT_TRUE(std::is_sorted(tiles.begin(), tiles.end()));
    // is_sorted accepts equal neighbours, so distinctness needs its own check.
    EXPECT_EQ(std::adjacent_find(tiles.begin(), tiles.end()), tiles.end());
    return;
  }
  GTEST_SKIP() << "no repeating seed in the searched range";
}

}  // namespace
}  // namespace zelk_runtime
