/*
 * Works out the card lock file, the card state folder and the card id from environment variables,
 * with built-in defaults for the two paths. Each setting has a getter and a checker: the getter
 * gives a value or nullopt, the checker an error text, or nullopt when it has no objection. The
 * path getters do not validate, so a relative path comes through them unchanged and only the
 * matching checker reports it.
 */
#include "zelk/runtime/card_lock_setting.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "zelk/text/quoted.h"

namespace zelk_runtime {
namespace {

// getenv needs a terminated string; data() gives one here because the view spans a whole literal.
constexpr std::string_view LOCK_FILE_VARIABLE = "ZELK_CARD_LOCK_FILE";
constexpr std::string_view CARD_ID_VARIABLE = "ZELK_CARD_ID";

std::optional<std::uint32_t> parse_card_id(std::string_view text) {
  std::uint32_t card = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), card);
  // The whole text must be digits: "12x" stops before the x, "-1" fails at once and 4294967296 is
  // out of range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return card;
}

}  // namespace

std::optional<std::string> card_lock_path() {
  if (const char* value = std::getenv(LOCK_FILE_VARIABLE.data()); value != nullptr) {
    // Set but empty turns the lock off; only an unset variable falls through to the built-in path.
    return *value == '\0' ? std::nullopt : std::optional<std::string>(value);
  }
  const std::string_view built_in = default_card_lock_path();
  return built_in.empty() ? std::nullopt : std::optional<std::string>(built_in);
}

std::optional<std::string> check_card_lock_variable() {
  const char* value = std::getenv(LOCK_FILE_VARIABLE.data());
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view path = value;
  if (!path.starts_with('/')) {
    return fmt::format("invalid {} value {}: expected an absolute path, or an empty value for no card lock",
                       LOCK_FILE_VARIABLE, zelk_text::quoted_argument(path));
  }
  if (path.ends_with('/')) {
    return fmt::format("invalid {} value {}: a path ending in '/' names a folder, not a lock file", LOCK_FILE_VARIABLE,
                       zelk_text::quoted_argument(path));
  }
  return std::nullopt;
}

std::optional<std::string> card_state_dir() {
  if (const char* value = std::getenv("ZELK_CARD_STATE_DIR"); value != nullptr) {
    return *value == '\0' ? std::nullopt : std::optional<std::string>(value);
  }
  const std::string_view built_in = default_card_state_dir();
  return built_in.empty() ? std::nullopt : std::optional<std::string>(built_in);
}

std::optional<std::string> check_card_state_variable() {
  const char* value = std::getenv("ZELK_CARD_STATE_DIR");
  if (value == nullptr || *value == '\0' || *value == '/') return std::nullopt;
  return fmt::format(
      "invalid ZELK_CARD_STATE_DIR value {}: expected an absolute path, or an empty value to keep no "
      "card health",
      zelk_text::quoted_argument(value));
}

// A malformed id gives nullopt just as an unset one does; check_card_id_variable tells them apart.
std::optional<std::uint32_t> unlisted_card() {
  const char* value = std::getenv(CARD_ID_VARIABLE.data());
  if (value == nullptr) return std::nullopt;
  return parse_card_id(value);
}

std::optional<std::string> check_card_id_variable() {
  const char* value = std::getenv(CARD_ID_VARIABLE.data());
  // Empty is refused here, unlike for the two paths, since it holds no digits.
  if (value == nullptr || parse_card_id(value)) return std::nullopt;
  return fmt::format("invalid {} value {}: expected a card id, a whole number from 0 to {}", CARD_ID_VARIABLE,
                     zelk_text::quoted_argument(value), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace zelk_runtime
