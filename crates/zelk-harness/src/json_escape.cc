/*
 * Builds a JSON string literal in one pass, taking one decoded code point at a time and escaping,
 * replacing or copying it.
 */
#include "json_escape.h"

#include <fmt/format.h>

#include "zelk/text/utf8.h"

namespace zelk_harness {

using zelk_text::append_utf8;
using zelk_text::decode_utf8;
using zelk_text::DecodedCodePoint;
using zelk_text::REPLACEMENT_CHARACTER;

std::string json_string(std::string_view text) {
  std::string out;
  // Exact when nothing is escaped or replaced; otherwise the string grows past it.
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedCodePoint decoded = decode_utf8(text);
    const std::string_view sequence = text.substr(0, decoded.length);
    // Done before the validity check, so that the `continue` below still moves on; `sequence`
    // keeps viewing the caller's bytes.
    text.remove_prefix(decoded.length);
    if (!decoded.valid) {
      append_utf8(out, REPLACEMENT_CHARACTER);
      continue;
    }
    switch (decoded.code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      default:
        if (decoded.code_point < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(decoded.code_point));
        } else {
          out += sequence;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelk_harness
