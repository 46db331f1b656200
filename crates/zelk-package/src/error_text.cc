/*
 * Turns each failure of opening or reading a profile into one line: a fixed phrase for the class
 * of failure, a colon, then the detail. std::visit picks the overload of Words for the alternative
 * the error holds, and the detail comes from that error's own sentence, number or system error.
 */
#include "zelk/package/error_text.h"

#include <fmt/format.h>

#include <string_view>

#include "package_error_text.h"
#include "zelk/text/quoted.h"

namespace zelk_package {
namespace {

constexpr std::string_view NOT_CAPNP = "not a Cap'n Proto message";
constexpr std::string_view NOT_A_PROFILE = "not a valid profile";
constexpr std::string_view NOT_UTF8 = "invalid UTF-8";
constexpr std::string_view CANNOT_READ = "cannot read";
constexpr std::string_view TOO_LARGE = "too large to read";

// Outside bytes made printable, without the quotes around them.
std::string printable(std::string_view text) {
  const std::string quoted = zelk_text::quoted(text);
  // Drops the first and last character, the quotes that quoted() puts around its result.
  return quoted.substr(1, quoted.size() - 2);
}

struct Words {
  std::string operator()(const PackageError::Capnp& e) const {
    // Tested before the kind: when the system failed the read, its error is the cause and the
    // message's format is not to blame.
    if (e.error.system_error) {
      return fmt::format("{}: {}", CANNOT_READ, io_error_text(e.error.system_error));
    }
    if (e.error.kind == CapnpErrorKind::Overloaded) {
      return fmt::format("{}: {}", TOO_LARGE, e.error.extra);
    }
    return fmt::format("{}: {}", NOT_CAPNP, printable(e.error.sentence()));
  }
  std::string operator()(const PackageError::Io& e) const {
    return fmt::format("{}: {}", CANNOT_READ, io_error_text(e.error));
  }
  std::string operator()(const PackageError::Utf8& e) const {
    return fmt::format("{}: {}", NOT_UTF8, e.error.sentence());
  }
  std::string operator()(const PackageError::SchemaEnum& e) const {
    return fmt::format("{}: a step's kind is {}, which the schema does not define (it has 0 to 3)", NOT_A_PROFILE,
                       e.error.value);
  }
  std::string operator()(const PackageError::Invalid& e) const {
    return fmt::format("{}: {}", NOT_A_PROFILE, printable(e.message));
  }
};

}  // namespace

// An alternative that no overload of Words accepts fails to compile here.
std::string error_text(const PackageError& error) { return std::visit(Words{}, error.variant()); }

std::string error_text(const OpenError& error) { return fmt::format("{}: {}", CANNOT_READ, error.diagnostic()); }

}  // namespace zelk_package
