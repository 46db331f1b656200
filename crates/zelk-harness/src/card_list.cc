/*
 * Parses card ids through the shared id-list parser with MOST_CARDS as the cap, and joins them
 * back with commas, so 0-3 prints as 0,1,2,3.
 */
#include "card_list.h"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/text/values.h"

namespace zelk_harness {

std::expected<std::vector<std::uint32_t>, std::string> parse_card_list(std::string_view text) {
  return zelk_text::parse_id_list(text, "card", std::numeric_limits<std::uint32_t>::max(), MOST_CARDS);
}

std::string card_list_text(const std::vector<std::uint32_t>& cards) { return fmt::format("{}", fmt::join(cards, ",")); }

}  // namespace zelk_harness
