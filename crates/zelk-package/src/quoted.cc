/*
 * Renders bytes as a double-quoted string in which control characters and invalid UTF-8 show as
 * escapes. quoted() splits the text into valid runs, which append_valid() escapes, and bad bytes,
 * which it writes in hex itself.
 */
#include "quoted.h"

#include <fmt/format.h>

#include <span>

#include "utf8.h"

namespace zelk_package {
namespace {

void append_valid(std::string& out, std::string_view valid) {
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const auto checked = validate_utf8(bytes);
    if (checked) {
      append_valid(out, text);
      break;
    }
    const Utf8Error& error = checked.error();
    append_valid(out, text.substr(0, error.valid_up_to));
    // Without an error_len, all that follows the valid prefix is bad: 5 bytes with valid_up_to 3
    // give 2.
    const std::size_t bad = error.error_len.value_or(text.size() - error.valid_up_to);
    for (std::size_t i = 0; i < bad; ++i) {
      out += fmt::format("\\x{{{:02x}}}", bytes[error.valid_up_to + i]);
    }
    text.remove_prefix(error.valid_up_to + bad);
  }
  out += '"';
  return out;
}

}  // namespace zelk_package
