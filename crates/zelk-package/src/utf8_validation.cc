#include "utf8_validation.h"

#include <cstdint>
#include <cstring>

#include "zelk/text/utf8.h"

namespace zelk_package {
namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether `bytes` are well-formed UTF-8, by the table of well-formed byte
// sequences, without decoding a code point: runs of ASCII go eight bytes at a
// time, and each sequence is settled by its lead byte and the bounds that
// lead byte puts on the byte after it.
bool well_formed(std::string_view bytes) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = at + bytes.size();
  while (at < end) {
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      if ((word & 0x8080808080808080) != 0) break;
      at += 8;
    }
    if (at == end) break;
    const unsigned char lead = *at;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::ptrdiff_t length = 0;
    unsigned char low = 0x80;  // the bounds of the byte after the lead
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // shorter forms
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // shorter forms
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (end - at < length || at[1] < low || at[1] > high) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if (!continuation(at[i])) return false;
    }
    at += length;
  }
  return true;
}

}  // namespace

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  if (well_formed(bytes)) {
    return {};
  }
  // Where and how it is not: zelk_text's decoder, which takes its time.
  const auto violation = zelk_text::find_invalid_utf8(bytes);
  if (!violation) {
    return {};
  }
  const zelk_text::DecodedCodePoint& sequence = violation->sequence;
  return std::unexpected(Utf8Error{
      violation->valid_up_to,
      sequence.truncated ? std::nullopt : std::optional(static_cast<std::uint8_t>(sequence.length)),
  });
}

}  // namespace zelk_package
