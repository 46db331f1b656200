/*
 * Makes arbitrary text fit for messages by escaping what should not be printed raw. Text is
 * decoded one code point at a time, and is_shown_escaped() decides what counts as unprintable both
 * in append_text() and in is_printable(). quoted() and shown_lines() escape as they copy, while
 * shown() and quoted_argument() first ask is_printable() and fall back to quoted() when it says
 * no. The bytes style skips decoding and judges each byte alone.
 */
#include "zelk/text/quoted.h"

#include <fmt/format.h>

#include "zelk/text/utf8.h"

namespace zelk_text {
namespace {

// Inside double quotes, or lines shown under a heading (shown_lines).
enum class Frame { Quotes, Lines };

void append_text(std::string& out, std::string_view text, Frame frame) {
  while (!text.empty()) {
    const DecodedCodePoint decoded = decode_utf8(text);
    const std::string_view sequence = text.substr(0, decoded.length);
    // Each turn drops the decoded sequence, so the loop ends only if its length is at least 1, for
    // invalid input too.
    text.remove_prefix(decoded.length);
    if (!decoded.valid) {
      for (const char byte : sequence) {
        out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(byte));
      }
      continue;
    }
    const char32_t c = decoded.code_point;
    // Lines keep real newlines and tabs, but a carriage return still becomes \r.
    if (frame == Frame::Lines && (c == U'\n' || c == U'\t')) {
      out += sequence;
      continue;
    }
    switch (c) {
      case U'"': out += frame == Frame::Quotes ? "\\\"" : "\""; break;
      case U'\\': out += frame == Frame::Quotes ? "\\\\" : "\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += sequence;
        }
    }
  }
}

void append_bytes(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      // Two hex digits and no braces: a newline gives \x0a, and é gives \xc3\xa9.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string quoted(std::string_view text, QuoteStyle style) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  if (style == QuoteStyle::Text) {
    append_text(out, text, Frame::Quotes);
  } else {
    append_bytes(out, text);
  }
  out += '"';
  return out;
}

// Empty text counts as printable, so shown() returns it without quotes.
bool is_printable(std::string_view text) {
  while (!text.empty()) {
    const DecodedCodePoint decoded = decode_utf8(text);
    if (!decoded.valid || is_shown_escaped(decoded.code_point)) {
      return false;
    }
    text.remove_prefix(decoded.length);
  }
  return true;
}

std::string quoted_argument(std::string_view text) {
  if (!is_printable(text)) return quoted(text);
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about "'" + string.
  std::string result;
  result.reserve(text.size() + 2);
  result += '\'';
  result += text;
  result += '\'';
  return result;
}

std::string shown(std::string_view text) { return is_printable(text) ? std::string(text) : quoted(text); }

std::string shown_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_text(out, text, Frame::Lines);
  return out;
}

}  // namespace zelk_text
