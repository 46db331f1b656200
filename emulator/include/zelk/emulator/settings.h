// Reading a runner's settings from its environment, strictly.
//
// A runner takes no arguments; everything comes from ZELK_* variables. A value
// that is malformed, out of range or contradicts another is never guessed at:
// it becomes a SettingError naming the variable and the value, which the
// runner prints before exiting with code 2. An absent variable is told apart
// from an empty one: absent means "use the default", empty is malformed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_emulator {

class SettingError {
 public:
  // `variable`="value": problem
  static SettingError invalid(std::string_view variable, std::string_view value, std::string_view problem);
  // Free text for settings that contradict each other or are missing.
  static SettingError other(std::string message) { return SettingError(std::move(message)); }

  const std::string& message() const { return message_; }

 private:
  explicit SettingError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

// Where settings come from: the process environment, or a fixed map in tests.
class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  static Environment process();
  static Environment from_map(std::map<std::string, std::string> variables);

  // The raw bytes of `name`, or nothing when it is not set.
  std::optional<std::string> get(const std::string& name) const { return lookup_(name); }

 private:
  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}
  Lookup lookup_;
};

// The number in `text`, or what is wrong with it ("is empty", "is not a
// decimal number", ...), for callers that build their own message.
std::expected<std::uint64_t, std::string> decimal_or_problem(std::string_view text, std::uint64_t maximum);

// Plain decimal digits only: no sign, no spaces, no leading zeros (so "010" is
// not silently read as ten, nor as eight), and at most `maximum`.
std::expected<std::uint64_t, SettingError> parse_decimal(std::string_view variable, std::string_view value,
                                                         std::uint64_t maximum);

// "0x" followed by 1 to 16 hexadecimal digits (either case), at most `maximum`.
std::expected<std::uint64_t, SettingError> parse_hex(std::string_view variable, std::string_view value,
                                                     std::uint64_t maximum);

// A switch is either absent (false) or exactly "1" (true).
std::expected<bool, SettingError> read_switch(const Environment& environment, const std::string& variable);

// Optional decimal: nothing when absent, an error when empty or malformed.
std::expected<std::optional<std::uint64_t>, SettingError> read_decimal(const Environment& environment,
                                                                       const std::string& variable,
                                                                       std::uint64_t maximum);

}  // namespace zelk_emulator
