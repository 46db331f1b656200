/*
 * Turns environment variables into checked numbers and switches, and turns bad text into a
 * SettingError that names the variable and quotes its value. Lookups go through an Environment,
 * which wraps a lookup function, so the same readers work on the process environment or on a fixed
 * map. A reader fetches its variable, treats an unset one as an ordinary result, and hands a set
 * one to a parser, which stops at the first problem it finds.
 */
#include "zelk/emulator/settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "zelk/text/quoted.h"

namespace zelk_emulator {

SettingError SettingError::invalid(std::string_view variable, std::string_view value, std::string_view problem) {
  return SettingError(
      fmt::format("{}={}: {}", variable, zelk_text::quoted(value, zelk_text::QuoteStyle::Bytes), problem));
}

Environment Environment::process() {
  return Environment([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the process environment may invalidate the buffer
    // getenv points to.
    return std::string(value);
  });
}

Environment Environment::from_map(std::map<std::string, std::string> variables) {
  return Environment([variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// Returns a bare phrase such as "is empty" as its error, without the variable's name, so that a
// caller parsing one part of a longer value can build its own message around it.
std::expected<std::uint64_t, std::string> decimal_or_problem(std::string_view text, std::uint64_t maximum) {
  if (text.empty()) return std::unexpected("is empty");
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("is not a decimal number");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With number
    // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes as the largest
    // 64-bit value; digit 6 gives a bound one lower and is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(fmt::format("is larger than the largest allowed value {}", maximum));
    }
    number = number * 10 + digit;
  }
  // Checked after the loop so the message can show the plain form: "007" is told to write 7. The
  // size test lets a lone "0" through.
  if (text.size() > 1 && text.front() == '0')
    return std::unexpected(fmt::format("has leading zeros (write {})", number));
  if (number > maximum) return std::unexpected(fmt::format("is larger than the largest allowed value {}", maximum));
  return number;
}

std::expected<std::uint64_t, SettingError> parse_decimal(std::string_view variable, std::string_view value,
                                                         std::uint64_t maximum) {
  auto number = decimal_or_problem(value, maximum);
  if (!number) return std::unexpected(SettingError::invalid(variable, value, number.error()));
  return *number;
}

std::expected<std::uint64_t, SettingError> parse_hex(std::string_view variable, std::string_view value,
                                                     std::uint64_t maximum) {
  if (value.empty()) return std::unexpected(SettingError::invalid(variable, value, "is empty"));
  if (!value.starts_with("0x")) {
    return std::unexpected(
        SettingError::invalid(variable, value, "is not hexadecimal with a 0x prefix (for example 0x60000)"));
  }
  const std::string_view digits = value.substr(2);
  // Sixteen hexadecimal digits are exactly 64 bits, so this limit is what keeps the loop below
  // from overflowing. Leading zeros count towards it but are otherwise accepted: "0x0010" is 16.
  if (digits.empty() || digits.size() > 16) {
    return std::unexpected(SettingError::invalid(variable, value, "needs 1 to 16 hexadecimal digits after 0x"));
  }
  std::uint64_t number = 0;
  for (const char c : digits) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::unexpected(SettingError::invalid(variable, value, "is not a hexadecimal number"));
    }
    number = number * 16 + digit;
  }
  if (number > maximum) {
    return std::unexpected(
        SettingError::invalid(variable, value, fmt::format("is larger than the largest allowed value {:#x}", maximum)));
  }
  return number;
}

// Unset means false and "1" means true. Other values, including "0" and the empty string, are
// errors and not a quiet false.
std::expected<bool, SettingError> read_switch(const Environment& environment, const std::string& variable) {
  const auto value = environment.get(variable);
  if (!value) return false;
  if (*value != "1") {
    return std::unexpected(SettingError::invalid(variable, *value, "a switch is either unset or \"1\""));
  }
  return true;
}

// Has three outcomes: an empty optional when the variable is unset, the number when it parses, and
// an error when it is set but bad. Callers must look at both layers.
std::expected<std::optional<std::uint64_t>, SettingError> read_decimal(const Environment& environment,
                                                                       const std::string& variable,
                                                                       std::uint64_t maximum) {
  const auto value = environment.get(variable);
  if (!value) return std::optional<std::uint64_t>{};
  auto number = parse_decimal(variable, *value, maximum);
  if (!number) return std::unexpected(number.error());
  return std::optional<std::uint64_t>{*number};
}

}  // namespace zelk_emulator
