/*
 * Converts between decimal text and whole counts of the smallest unit, without going through
 * floating point. With three fraction digits, "1.25" parses to 1250 units, and 1250 units print as
 * "1.25".
 */
#include "zelk/emulator/decimal_fraction.h"

#include <fmt/format.h>

#include "zelk/emulator/settings.h"

namespace zelk_emulator {

std::uint64_t units_per_one(unsigned fraction_digits) {
  std::uint64_t units = 1;
  for (unsigned digit = 0; digit < fraction_digits; ++digit) units *= 10;
  return units;
}

std::optional<std::uint64_t> parse_decimal_fraction(std::string_view text, unsigned fraction_digits,
                                                    std::uint64_t maximum_units) {
  const std::size_t point = text.find('.');
  const std::uint64_t one = units_per_one(fraction_digits);
  // The whole part follows the rules of every decimal setting (no sign, no
  // leading zeros); its bound keeps the multiplication below from overflowing.
  const auto whole = decimal_or_problem(text.substr(0, point), maximum_units / one);
  if (!whole) return std::nullopt;
  std::uint64_t units = *whole * one;
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.empty() || fraction.size() > fraction_digits) return std::nullopt;
    std::uint64_t scale = one;
    for (const char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      // The first digit after the point weighs a tenth of one, the next a hundredth: with three
      // digits, "1.05" adds 0 * 100 and 5 * 10 to 1000.
      scale /= 10;
      units += static_cast<std::uint64_t>(c - '0') * scale;
    }
  }
  // The bound on the whole part is not enough: with three digits and a maximum of 1000000,
  // "1000.5" gets this far as 1000500.
  if (units > maximum_units) return std::nullopt;
  return units;
}

std::string decimal_fraction_text(std::uint64_t units, unsigned fraction_digits) {
  const std::uint64_t one = units_per_one(fraction_digits);
  std::string text = fmt::format("{}", units / one);
  if (units % one == 0) return text;
  // Padding keeps leading zeros: 1050 leaves 50, printed as "050" and trimmed to "05".
  std::string fraction = fmt::format("{:0{}}", units % one, fraction_digits);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return text + "." + fraction;
}

}  // namespace zelk_emulator
