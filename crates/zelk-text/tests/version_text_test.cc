/*
 * Checks the exact text version_text builds from a name, a version and a revision: name and
 * version on one line, then a revision line that is left out entirely, newline included, when the
 * revision is empty.
 */
#include "zelk/text/version_text.h"

#include <gtest/gtest.h>

namespace zelk_text {
namespace {

TEST(VersionText, NamesTheRevisionOnlyWhenKnown) {
  struct Case {
    std::string_view revision;
    std::string expected;
  };
  const Case cases[] = {
      {"5e4f057", "hardware_e2e 0.3.0\nrevision 5e4f057\n"},
      {"5e4f057-dirty", "hardware_e2e 0.3.0\nrevision 5e4f057-dirty\n"},
      {"", "hardware_e2e 0.3.0\n"},  // built outside a git checkout
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_text("hardware_e2e", "0.3.0", c.revision), c.expected) << c.revision;
  }
  EXPECT_EQ(version_text("zelk-profile", "1.10.0", "0123abcd"), "zelk-profile 1.10.0\nrevision 0123abcd\n");
}

}  // namespace
}  // namespace zelk_text
