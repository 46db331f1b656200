// Decimal numbers with a fixed number of digits after the point, counted in
// whole units of the last digit: with 3 digits, "1.5" is 1500 and "2" is 2000.
// Fault actions take their probabilities and factors in this form, so that a
// value written is the value used, with no binary rounding in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_emulator {

// 10^fraction_digits: how many units make 1.
std::uint64_t units_per_one(unsigned fraction_digits);

// Decimal digits, then optionally "." and 1 to `fraction_digits` digits; no
// sign, exponent, spaces or leading zeros ("0.5" and "10", not ".5", "00.5"
// or "5."). Nothing when `text` is not of that form or exceeds `maximum_units`.
std::optional<std::uint64_t> parse_decimal_fraction(std::string_view text, unsigned fraction_digits,
                                                    std::uint64_t maximum_units);

// The shortest text that parses back to `units`: 1500 with 3 digits is "1.5",
// 2000 is "2", 5 is "0.005".
std::string decimal_fraction_text(std::uint64_t units, unsigned fraction_digits);

}  // namespace zelk_emulator
