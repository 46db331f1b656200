/*
 * Escapes UTF-8 text for XML in one pass, one decoded code point at a time. Both public functions
 * run the same loop and differ only in a flag, which makes attribute values also escape quotes,
 * tabs and line feeds.
 */
#include "xml_escape.h"

#include <fmt/format.h>

#include "zelk/text/quoted.h"
#include "zelk/text/utf8.h"

namespace zelk_harness {

using zelk_text::append_utf8;
using zelk_text::decode_utf8;
using zelk_text::DecodedCodePoint;
using zelk_text::REPLACEMENT_CHARACTER;
namespace {

bool allowed_in_xml(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedCodePoint decoded = decode_utf8(text);
    const std::string_view sequence = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    // Must come before the switch, whose default branch would pass a forbidden character on, raw
    // or as a reference. The whole decoded sequence is already removed from `text`, so it yields
    // one replacement however many bytes it had.
    if (!decoded.valid || !allowed_in_xml(decoded.code_point)) {
      append_utf8(out, REPLACEMENT_CHARACTER);
      continue;
    }
    switch (decoded.code_point) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'\r': out += "&#13;"; break;
      case U'"': out += attribute ? "&quot;" : "\""; break;
      case U'\'': out += attribute ? "&apos;" : "'"; break;
      case U'\n': out += attribute ? "&#10;" : "\n"; break;
      case U'\t': out += attribute ? "&#9;" : "\t"; break;
      default:
        if (zelk_text::is_shown_escaped(decoded.code_point)) {
          out += fmt::format("&#x{:x};", static_cast<unsigned>(decoded.code_point));
        } else {
          out += sequence;
        }
    }
  }
  return out;
}

}  // namespace

std::string xml_escape_text(std::string_view text) { return xml_escape(text, false); }

std::string xml_escape_attribute(std::string_view text) { return xml_escape(text, true); }

}  // namespace zelk_harness
