#include "utf8.h"

#include <cstring>

namespace zelk_package {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Eight bytes at a time while every one of them is ASCII: most texts are.
std::size_t ascii_prefix(std::span<const unsigned char> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  while (i < bytes.size() && bytes[i] < 0x80) {
    ++i;
  }
  return i;
}

// The allowed range of the byte after a lead byte; the bytes after that are plain
// continuations. These ranges exclude overlong forms, surrogates (after 0xED) and
// code points above U+10FFFF (after 0xF4).
struct LeadRule {
  std::size_t width;  // 0: the byte cannot start a character
  unsigned char second_min;
  unsigned char second_max;
};

LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::expected<void, Utf8Error> validate_utf8(std::span<const unsigned char> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      i += ascii_prefix(bytes.subspan(i));
      continue;
    }
    const std::size_t start = i;
    const LeadRule rule = lead_rule(bytes[start]);
    if (rule.width == 0) {
      return std::unexpected(Utf8Error{start, 1});
    }
    // error_len counts the bytes that are certainly wrong: the lead and the
    // continuations accepted so far, not the byte that broke the sequence.
    for (std::size_t k = 1; k < rule.width; ++k) {
      if (start + k >= bytes.size()) {
        return std::unexpected(Utf8Error{start, std::nullopt});
      }
      const unsigned char next = bytes[start + k];
      const bool fits = k == 1 ? next >= rule.second_min && next <= rule.second_max : is_continuation(next);
      if (!fits) {
        return std::unexpected(Utf8Error{start, static_cast<std::uint8_t>(k)});
      }
    }
    i = start + rule.width;
  }
  return {};
}

}  // namespace zelk_package
