/*
 * Checks edit_distance() against known word pairs, each in both directions, since the result must
 * not depend on argument order.
 */
#include "zelk/text/edit_distance.h"

#include <gtest/gtest.h>

namespace zelk_text {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutions) {
  struct Case {
    std::string_view a, b;
    std::size_t distance;
  };
  // Two swapped neighbours cost 2, as fanuot shows: there is no single edit for a transposition.
  const Case cases[] = {
      {"", "", 0},
      {"", "fanout", 6},
      {"fanout", "fanout", 0},
      {"fanuot", "fanout", 2},
      {"summry", "summary", 1},
      {"trace", "heatmap", 6},
      {"reduction", "reduction-permutation", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " -> " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << "symmetric: " << c.b << " -> " << c.a;
  }
}

}  // namespace
}  // namespace zelk_text
