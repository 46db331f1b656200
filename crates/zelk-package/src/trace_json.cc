#include "trace_json.h"

#include <cstddef>
#include <cstdint>

namespace zelk_package::trace_json {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct Utf8Sequence {
  std::size_t length;  // bytes taken from the input; at least 1
  bool valid;
};

// Reads one sequence that starts with a byte >= 0x80. The ranges are those of
// the well-formed byte sequences table of the Unicode standard, which also
// rules out overlong forms, surrogates and code points above U+10FFFF.
Utf8Sequence next_sequence(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
      return {i, false};
    }
  }
  return {length, true};
}

}  // namespace

void append_string(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const Utf8Sequence sequence = next_sequence(text.substr(at));
      const std::string_view written = sequence.valid ? text.substr(at, sequence.length) : REPLACEMENT_CHARACTER;
      out.append(written.data(), written.data() + written.size());
      at += sequence.length;
      continue;
    }
    if (c < 0x20) {
      fmt::format_to(fmt::appender(out), "\\u{:04x}", c);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++at;
  }
  out.push_back('"');
}

}  // namespace zelk_package::trace_json
