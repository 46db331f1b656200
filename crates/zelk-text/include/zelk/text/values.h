// Values that the programs read from their command lines and environments,
// parsed one way, so that the suite and zelk-profile accept and refuse the
// same inputs. Each parser returns the value, or the problem: the part of a
// usage error that follows "invalid SOURCE value 'TEXT': ", which names the
// form expected and its real range:
//
//   invalid --retries value '101': expected a whole number from 0 to 100
//
// Forms are strict: decimal digits, no sign, no space, no exponent; a
// fraction has a point and at most three digits after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_text {

// A whole number from `least` to `most`:
//   "expected a whole number from 1 to 4294967295"
std::expected<std::uint64_t, std::string> parse_whole_number(std::string_view text, std::uint64_t least,
                                                             std::uint64_t most);

// Seconds to the millisecond: "30", "2.5", "0.125"; at most 9 digits before
// the point (so that a sum with a clock reading stays far from overflow):
//   "expected a number of seconds greater than 0, such as 30 or 2.5 (at most 9 digits before the point and 3 after)"
// With `zero_allowed` 0 is taken too, and the problem reads "expected a
// number of seconds, such as 10 or 0.5 (...)".
std::expected<std::chrono::milliseconds, std::string> parse_seconds(std::string_view text, bool zero_allowed);

// A percentage from 0 to 999999 with up to three decimals: "1", "2.5",
// "+1"; "-0" is 0, as any reader of numbers takes it:
//   "expected a percentage from 0 to 999999, such as 1 or 2.5 (at most 3 digits after the point)"
std::expected<double, std::string> parse_percent(std::string_view text);

// Ids and ranges of ids, joined by commas: "0,1,2,3", "0-3", "0-1,4". Each
// id is a whole number from 0 to `most_id`; the order given is kept and an id
// listed twice is refused; at most `most_ids` in all. `what` names one id in
// the problems ("card", "tile"):
//   "an item is empty"
//   "'x' is not a card id (a whole number from 0 to 4294967295) or a range such as 0-3"
//   "the range 3-1 runs backwards"
//   "card 1 is listed twice"
//   "more than 1024 cards"
std::expected<std::vector<std::uint32_t>, std::string> parse_id_list(std::string_view text, std::string_view what,
                                                                     std::uint32_t most_id, std::size_t most_ids);

}  // namespace zelk_text
