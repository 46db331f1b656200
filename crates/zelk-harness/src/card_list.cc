#include "card_list.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zelk/text/quoted.h"

namespace zelk_harness {
namespace {

std::expected<std::uint32_t, std::string> parse_card_id(std::string_view item, std::string_view text) {
  std::uint32_t id = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || stop != end || error != std::errc() ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(
        fmt::format("{} is not a card id (a whole number) or a range such as 0-3", zelk_text::quoted_argument(item)));
  }
  return id;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> parse_card_list(std::string_view text) {
  if (text.empty()) return std::unexpected("no card is listed");
  std::vector<std::uint32_t> cards;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) return std::unexpected("an item is empty");
    const std::size_t dash = item.find('-', 1);  // a leading '-' is a sign, which no id has
    const auto first = parse_card_id(item, item.substr(0, dash));
    if (!first) return std::unexpected(first.error());
    std::uint32_t last = *first;
    if (dash != std::string_view::npos) {
      const auto end = parse_card_id(item, item.substr(dash + 1));
      if (!end) return std::unexpected(end.error());
      if (*end < *first) return std::unexpected(fmt::format("the range {} runs backwards", item));
      last = *end;
    }
    for (std::uint64_t id = *first; id <= last; ++id) {
      if (cards.size() == MOST_CARDS) return std::unexpected(fmt::format("more than {} cards", MOST_CARDS));
      if (std::ranges::find(cards, id) != cards.end()) {
        return std::unexpected(fmt::format("card {} is listed twice", id));
      }
      cards.push_back(static_cast<std::uint32_t>(id));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cards;
}

std::string card_list_text(const std::vector<std::uint32_t>& cards) { return fmt::format("{}", fmt::join(cards, ",")); }

}  // namespace zelk_harness
