#include "zelk/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace zelk_text {
namespace {

// Both helpers below are forced inline: they sit in the validation loop, which
// the profile reader runs over every text that is not plain ASCII, and GCC
// keeps them out of line once the decoder has two callers (about 15% slower).

// The allowed range of the byte after a lead byte; the bytes after that are plain
// continuations (80..BF). These ranges exclude overlong forms (after E0 and F0),
// surrogates (after ED) and code points above U+10FFFF (after F4).
struct LeadRule {
  std::size_t width;  // 0: the byte cannot start a character
  unsigned char second_min;
  unsigned char second_max;
};

[[gnu::always_inline]] inline LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // a continuation byte, C0, C1 (always overlong) or F5..FF
}

// The length of the ASCII run at the front of `text`, eight bytes at a time
// while every one of them is ASCII.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
  }
  return i;
}

[[gnu::always_inline]] inline DecodedCodePoint decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true, false};
  }
  const LeadRule rule = lead_rule(lead);
  if (rule.width == 0) {
    return {};
  }
  char32_t value = lead & (0x7Fu >> rule.width);
  for (std::size_t k = 1; k < rule.width; ++k) {
    if (k >= text.size()) {
      return {REPLACEMENT_CHARACTER, k, false, true};
    }
    const unsigned char next = byte(k);
    const unsigned char low = k == 1 ? rule.second_min : 0x80;
    const unsigned char high = k == 1 ? rule.second_max : 0xBF;
    if (next < low || next > high) {
      return {REPLACEMENT_CHARACTER, k, false, false};
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, rule.width, true, false};
}

}  // namespace

DecodedCodePoint decode_utf8(std::string_view text) { return decode(text); }

std::optional<Utf8Violation> find_invalid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest(text.data() + at, text.size() - at);
    if (static_cast<unsigned char>(rest[0]) < 0x80) {
      at += ascii_prefix(rest);
      continue;
    }
    const DecodedCodePoint decoded = decode(rest);
    if (!decoded.valid) {
      return Utf8Violation{at, decoded};
    }
    at += decoded.length;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace zelk_text
