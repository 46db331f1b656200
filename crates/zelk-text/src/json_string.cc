#include "zelk/text/json_string.h"

#include "zelk/text/quoted.h"
#include "zelk/text/utf8.h"

namespace zelk_text {
namespace {

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

// The escape for an ASCII byte that cannot stand in a JSON string as it is, or
// nothing for one that can.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

}  // namespace

void append_json_string(fmt::memory_buffer& out, std::string_view text) {
  const auto append = [&](std::string_view part) { out.append(part.data(), part.data() + part.size()); };
  out.push_back('"');
  // Bytes that stand as they are collect in a run, appended in one go.
  std::size_t run_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const DecodedCodePoint decoded = decode_utf8(text.substr(at));
      if (!decoded.valid) {
        append(text.substr(run_start, at - run_start));
        append(REPLACEMENT_UTF8);
        run_start = at + decoded.length;
      } else if (is_shown_escaped(decoded.code_point)) {
        append(text.substr(run_start, at - run_start));
        fmt::format_to(fmt::appender(out), "\\u{:04x}", static_cast<unsigned>(decoded.code_point));
        run_start = at + decoded.length;
      }
      at += decoded.length;
      continue;
    }
    if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    append(text.substr(run_start, at - run_start));
    if (const std::string_view escape = short_escape(c); !escape.empty()) {
      append(escape);
    } else {
      fmt::format_to(fmt::appender(out), "\\u{:04x}", c);
    }
    run_start = ++at;
  }
  append(text.substr(run_start));
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  fmt::memory_buffer out;
  append_json_string(out, text);
  return fmt::to_string(out);
}

}  // namespace zelk_text
