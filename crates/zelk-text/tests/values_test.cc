// The one way values are parsed: each form's accepted and refused inputs,
// with the problem each refusal names.
#include "zelk/text/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk_text {
namespace {

// Turns a value or an error into one string, so a table of text pairs can cover accepted and
// refused input alike. The unit or brackets depend on the parsed type, chosen at compile time.
template <typename T>
std::string outcome(const std::expected<T, std::string>& parsed) {
  if (!parsed) return "problem: " + parsed.error();
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    return fmt::format("{} ms", parsed->count());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    return fmt::format("[{}]", fmt::join(*parsed, ","));
  } else {
    return fmt::format("{}", *parsed);
  }
}

TEST(Values, WholeNumbersAreDigitsWithinTheirRange) {
  const std::string problem = "problem: expected a whole number from 1 to 100";
  // Leading zeros are accepted, so 007 is 7. The last case overflows 64 bits and must give the
  // same message as a number that is merely out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1"},
      {"100", "100"},
      {"007", "7"},
      {"0", problem},
      {"101", problem},
      {"", problem},
      {"-1", problem},
      {"+1", problem},
      {" 1", problem},
      {"1e2", problem},
      {"1.0", problem},
      {"0x10", problem},
      {"99999999999999999999999", problem},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(parse_whole_number(text, 1, 100)), expected) << text;
}

TEST(Values, SecondsHaveAtMostThreeDecimals) {
  const std::string positive =
      "problem: expected a number of seconds greater than 0, such as 30 or 2.5 (at most 9 digits before the point "
      "and 3 after)";
  // A point needs digits on both sides, so 1. and .5 are refused. 1000000000 fails on its ten
  // whole digits, and 0.000 parses but is refused as zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"30", "30000 ms"}, {"2.5", "2500 ms"},  {"0.125", "125 ms"},  {"999999999", "999999999000 ms"},
      {"0", positive},    {"0.000", positive}, {"1.2345", positive}, {"1.", positive},
      {".5", positive},   {"1e3", positive},   {"-1", positive},     {"1000000000", positive},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(parse_seconds(text, false)), expected) << text;
  // With zero allowed, the same text passes, and the message no longer asks for more than 0.
  EXPECT_EQ(outcome(parse_seconds("0", true)), "0 ms");
  EXPECT_EQ(outcome(parse_seconds("x", true)),
            "problem: expected a number of seconds, such as 10 or 0.5 (at most 9 digits before the point and 3 after)");
}

TEST(Values, PercentagesReadMinusZeroAsZeroAndNothingElseNegative) {
  const std::string problem =
      "problem: expected a percentage from 0 to 999999, such as 1 or 2.5 (at most 3 digits after the point)";
  // fmt prints a negative zero as -0, so the expected 0 for -0 and -0.0 also proves the sign is
  // gone. ++1 fails because one sign is removed and the other is left in front of the digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1"},
      {"2.5", "2.5"},
      {"+1", "1"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0", "0"},
      {"999999", "999999"},
      {"1e2", problem},
      {"-1", problem},
      {"1000000", problem},
      {"", problem},
      {"1.2345", problem},
      {"1\x1b[31m", problem},
      {"++1", problem},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(parse_percent(text)), expected) << text;
}

TEST(Values, IdListsKeepTheirOrderAndRefuseWhatIsNotAnId) {
  // Ids run to 9 and a list holds at most 5. 0-9,0 therefore stops at its sixth id, before the
  // repeated 0 is read, and 1,0-2 takes 0 and then fails on the second 1. -1 is read as one bad
  // id, not as a range with an empty start.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0,1,2,3", "[0,1,2,3]"},
      {"0-3", "[0,1,2,3]"},
      {"2,0-1", "[2,0,1]"},
      {"7", "[7]"},
      {"", "problem: no card is listed"},
      {"0,,1", "problem: an item is empty"},
      {"0,", "problem: an item is empty"},
      {"-1", "problem: '-1' is not a card id (a whole number from 0 to 9) or a range such as 0-3"},
      {"one", "problem: 'one' is not a card id (a whole number from 0 to 9) or a range such as 0-3"},
      {"10", "problem: '10' is not a card id (a whole number from 0 to 9) or a range such as 0-3"},
      {"\x1b[2J", "problem: \"\\u{1b}[2J\" is not a card id (a whole number from 0 to 9) or a range such as 0-3"},
      {"3-1", "problem: the range 3-1 runs backwards"},
      {"1,0-2", "problem: card 1 is listed twice"},
      {"0-9,0", "problem: more than 5 cards"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(parse_id_list(text, "card", 9, 5)), expected) << text;
}

}  // namespace
}  // namespace zelk_text
