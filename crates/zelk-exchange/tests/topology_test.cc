/*
 * Checks the T880 tile mapping from three sides: the bare arithmetic rule, the table built from
 * it, and the reverse search. Worked values pin single tiles, while the permutation and round-trip
 * tests cover the whole card.
 */
#include "zelk/exchange/topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace zelk_exchange {
namespace {

TEST(T880LogicalToPhysical, WorkedRowsAndInputsBeyondTheCard) {
  struct Case {
    TileNumber logical;
    TileNumber physical;
  };
  // The rows sit where the rule changes: 45 ends the first block in the bottom row, 46 starts the
  // upward block there, 90 and 91 end it in row 0, and 92 opens the next four columns.
  const Case cases[] = {
      {0, 0},
      {1, 2},
      {2, 64},
      {3, 66},
      {45, 1410},
      {46, 1409},
      {90, 1},
      {91, 3},
      {92, 4},
      {1470, 61},
      {1471, 63},
      // Not rejected by the rule itself: 1472 repeats the result of 2, 65535 lies off the card.
      {1472, 64},
      {65535, 3810},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t880_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
  }
}

TEST(Topology, T880TableIsAPermutationOfEveryPhysicalTile) {
  const Topology topology = Topology::t880();
  auto table = topology.logical_to_physical();
  ASSERT_EQ(table.size(), 1472U);
  std::vector<TileNumber> sorted(table.begin(), table.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<TileNumber> expected(1472);
  std::iota(expected.begin(), expected.end(), TileNumber{0});
  // Equality with 0 to 1471 after sorting rules out both duplicates and gaps.
  EXPECT_EQ(sorted, expected);
}

TEST(Topology, PhysicalLooksUpTheTableAndRejectsTilesOffTheCard) {
  const Topology topology = Topology::t880();
  // Comparing the expected object directly makes an unexpected error fail the check without being
  // dereferenced.
  EXPECT_EQ(topology.physical(0), 0);
  EXPECT_EQ(topology.physical(1), 2);
  EXPECT_EQ(topology.physical(2), 64);
  EXPECT_EQ(topology.physical(46), 1409);
  EXPECT_EQ(topology.physical(1471), 63);

  // The first number past the table and the largest 16-bit one.
  for (TileNumber outside : {TileNumber{1472}, TileNumber{65535}}) {
    auto result = topology.physical(outside);
    ASSERT_FALSE(result.has_value()) << outside;
    EXPECT_EQ(result.error().tag(), 0U);
    EXPECT_EQ(result.error().diagnostic(), "Tile(" + std::to_string(outside) + ")");
  }
}

TEST(LogicalForPhysical, FindsTheOnlyLogicalTileOrNothing) {
  const Topology topology = Topology::t880();
  struct Case {
    TileNumber physical;
    std::optional<TileNumber> logical;
  };
  // Physical 17 is row 0, column 17: block 9 runs upwards, so its last pair, 229, lies there, and
  // lane 0 gives logical 458.
  const Case cases[] = {
      {0, 0},
      {1, 90},
      {2, 1},
      {17, 458},
      {1408, 44},
      {1425, 414},
      {1471, 1427},
      {1472, std::nullopt},
      {65535, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = logical_for_physical(topology, c.physical);
    // Tiles off the card must also give a value, an empty optional, and the dereference below
    // needs one.
    ASSERT_TRUE(result.has_value()) << "physical " << c.physical;
    EXPECT_EQ(*result, c.logical) << "physical " << c.physical;
  }
}

TEST(LogicalForPhysical, RoundTripsEveryTile) {
  const Topology topology = Topology::t880();
  for (unsigned logical = 0; logical < 1472; ++logical) {
    auto physical = topology.physical(static_cast<TileNumber>(logical));
    ASSERT_TRUE(physical.has_value());
    auto back = logical_for_physical(topology, *physical);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, std::optional<TileNumber>(static_cast<TileNumber>(logical)));
  }
}

}  // namespace
}  // namespace zelk_exchange
