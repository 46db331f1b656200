/*
 * Parses numbers, durations, percentages and id lists from text, giving either the value or a
 * message that says what was expected. Decimal forms go through thousandths(), which works in
 * integers, so seconds become exact milliseconds and a percentage is divided just once at the end.
 * parse_id_list() splits on commas and passes each number to parse_whole_number(), replacing its
 * message with one that names the item. Exponents, spaces and hex prefixes are refused, since
 * every digit run must pass all_digits().
 */
#include "zelk/text/values.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "zelk/text/quoted.h"

namespace zelk_text {
namespace {

// True for empty text as well, so the callers test for emptiness themselves.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Digits, then optionally a point and 1 to 3 digits: the value in
// thousandths. Nothing for anything else, or more than `most_whole_digits`
// before the point.
std::optional<std::uint64_t> thousandths(std::string_view text, std::size_t most_whole_digits) {
  // A second point lands in the fraction and fails the digit check there.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || whole.size() > most_whole_digits || !all_digits(whole) ||
      (point != std::string_view::npos && (fraction.empty() || fraction.size() > 3 || !all_digits(fraction)))) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : whole) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  value *= 1000;
  // The first decimal is worth 100 thousandths, the next 10, the last 1: 2.5 gives 2000 + 500 =
  // 2500.
  std::uint64_t scale = 100;
  for (const char c : fraction) {
    value += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  return value;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_whole_number(std::string_view text, std::uint64_t least,
                                                             std::uint64_t most) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // On overflow from_chars leaves value at 0, which would pass the range check when least is 0, so
  // the error code has to be tested too.
  if (text.empty() || !all_digits(text) || stop != end || error != std::errc() || value < least || value > most) {
    return std::unexpected(fmt::format("expected a whole number from {} to {}", least, most));
  }
  return value;
}

std::expected<std::chrono::milliseconds, std::string> parse_seconds(std::string_view text, bool zero_allowed) {
  constexpr std::string_view FORM = "(at most 9 digits before the point and 3 after)";
  const auto value = thousandths(text, 9);
  if (!value || (!zero_allowed && *value == 0)) {
    return std::unexpected(
        zero_allowed ? fmt::format("expected a number of seconds, such as 10 or 0.5 {}", FORM)
                     : fmt::format("expected a number of seconds greater than 0, such as 30 or 2.5 {}", FORM));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

std::expected<double, std::string> parse_percent(std::string_view text) {
  const bool negative_zero = text.starts_with('-');
  // One sign at most is removed; a second one stays in the text and is refused. A minus is
  // accepted just for zero, as in -0.0.
  if (text.starts_with('+') || negative_zero) text.remove_prefix(1);
  const auto value = thousandths(text, 6);
  if (!value || (negative_zero && *value != 0)) {
    return std::unexpected(
        "expected a percentage from 0 to 999999, such as 1 or 2.5 (at most 3 digits after the point)");
  }
  return static_cast<double>(*value) / 1000.0;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_id_list(std::string_view text, std::string_view what,
                                                                     std::uint32_t most_id, std::size_t most_ids) {
  if (text.empty()) return std::unexpected(fmt::format("no {} is listed", what));
  const auto id_of = [&](std::string_view item, std::string_view digits) -> std::expected<std::uint32_t, std::string> {
    const auto id = parse_whole_number(digits, 0, most_id);
    if (!id) {
      return std::unexpected(fmt::format("{} is not a {} id (a whole number from 0 to {}) or a range such as 0-3",
                                         quoted_argument(item), what, most_id));
    }
    return static_cast<std::uint32_t>(*id);
  };
  std::vector<std::uint32_t> ids;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) return std::unexpected("an item is empty");
    const std::size_t dash = item.find('-', 1);  // a leading '-' is a sign, which no id has
    const auto first = id_of(item, item.substr(0, dash));
    if (!first) return std::unexpected(first.error());
    std::uint32_t last = *first;
    if (dash != std::string_view::npos) {
      const auto end = id_of(item, item.substr(dash + 1));
      if (!end) return std::unexpected(end.error());
      if (*end < *first) return std::unexpected(fmt::format("the range {} runs backwards", shown(item)));
      last = *end;
    }
    // The counter is wider than the ids: with last at the 32-bit maximum, a 32-bit counter would
    // wrap to 0 and the loop would not end.
    for (std::uint64_t id = *first; id <= last; ++id) {
      // Tested before each append, so a huge range stops at the first id over the limit instead of
      // being expanded whole.
      if (ids.size() == most_ids) return std::unexpected(fmt::format("more than {} {}s", most_ids, what));
      if (std::ranges::find(ids, id) != ids.end())
        return std::unexpected(fmt::format("{} {} is listed twice", what, id));
      ids.push_back(static_cast<std::uint32_t>(id));
    }
    if (comma == std::string_view::npos) return ids;
    // After a trailing comma the text is empty, so the next turn reports an empty item.
    text.remove_prefix(comma + 1);
  }
}

}  // namespace zelk_text
