/*
 * Checks that parse_json() decodes string escapes, keeps a number's text as written and throws on
 * malformed input.
 */
#include "zelk/testing/strict_json.h"

#include <gtest/gtest.h>

namespace zelk_testing {
namespace {

TEST(StrictJson, AcceptsJsonAndRejectsWhatIsNot) {
  const Json parsed = parse_json(R"( {"a":[1,-2.5e3,true,null],"b":"x\u00e9\ud83d\ude00\n"} )");
  EXPECT_EQ(parsed.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed["b"].str(), "x\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(parsed["a"].items.at(1).text, "-2.5e3");
  EXPECT_EQ(parsed["a"].items.at(1).number(), -2500.0);
  for (std::string_view bad :
       {"{", "{\"a\":1,}", "\"raw\nline\"", "\"bad\xFF\"", "01", "\"\\x\"", "1 2", "\"\\ud800\""}) {
    EXPECT_THROW(parse_json(bad), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace zelk_testing
