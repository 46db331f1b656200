#include "zelk/text/quoted.h"

#include <fmt/format.h>

#include "zelk/text/utf8.h"

namespace zelk_text {
namespace {

void append_text(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const DecodedCodePoint decoded = decode_utf8(text);
    const std::string_view sequence = text.substr(0, decoded.length);
    text.remove_prefix(decoded.length);
    if (!decoded.valid) {
      for (const char byte : sequence) {
        out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(byte));
      }
      continue;
    }
    switch (decoded.code_point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (decoded.code_point < 0x20 || decoded.code_point == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(decoded.code_point));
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
    append_text(out, text);
  } else {
    append_bytes(out, text);
  }
  out += '"';
  return out;
}

bool is_printable(std::string_view text) {
  while (!text.empty()) {
    const DecodedCodePoint decoded = decode_utf8(text);
    if (!decoded.valid || decoded.code_point < 0x20 || decoded.code_point == 0x7F) {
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

}  // namespace zelk_text
