// A list of the host's cards, as --cards and ZELK_TEST_CARDS give it: card
// ids as the stack numbers them, separated by commas, with ranges:
//
//   0,1,2,3     0-3     0-1,4,6-7
//
// Ids are decimal digits (no sign); a range runs from its first id to its
// last, both included. The order given is kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_harness {

// No host carries more; a longer list is a typo (0-40000).
inline constexpr std::size_t MOST_CARDS = 1024;

// The ids, or what is wrong with `text` ("card 1 is listed twice", ...),
// without the name of the option or variable it came from.
std::expected<std::vector<std::uint32_t>, std::string> parse_card_list(std::string_view text);

// "0,1,2,3": the ids joined by commas, for the reports.
std::string card_list_text(const std::vector<std::uint32_t>& cards);

}  // namespace zelk_harness
