// Strict UTF-8, decoded one way for every reader and writer of the project: the
// profile reader's validation, the JSON and XML writers, quoted diagnostics.
//
// Well-formed means the table of well-formed byte sequences of the Unicode
// standard: shortest forms only, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Where the bytes are not well-formed, the decoder takes the maximal
// subpart: the lead byte and the continuation bytes that still fit a
// well-formed sequence, at least one byte. A writer that puts one U+FFFD in
// place of each such subpart does what the Unicode standard recommends and what
// the WHATWG decoders (and so browsers) do:
//
//   "\xE2\x82x"      -> U+FFFD "x"          (E2 82 could still have been U+20AC)
//   "\xF0\x9F\x98"   -> U+FFFD              (truncated: the text ended inside)
//   "\xED\xA0\x80"   -> U+FFFD U+FFFD U+FFFD (A0 never follows ED: a surrogate)
//   "\xC0\xAF"       -> U+FFFD U+FFFD       (C0 never starts a sequence)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

struct DecodedCodePoint {
  char32_t code_point = REPLACEMENT_CHARACTER;
  // Bytes consumed: the whole sequence when valid, the maximal subpart (1 to 3
  // bytes) otherwise.
  std::size_t length = 1;
  bool valid = false;
  // Not valid only because the text ended inside a sequence that fitted so far.
  bool truncated = false;
};

// Decodes the code point at the front of `text`, which must not be empty.
DecodedCodePoint decode_utf8(std::string_view text);

// Where a text stops being UTF-8: the first `valid_up_to` bytes are, and the
// ill-formed subpart that follows is `sequence` (never valid).
struct Utf8Violation {
  std::size_t valid_up_to = 0;
  DecodedCodePoint sequence;
};

// The first ill-formed subpart of `text`, or nothing when all of `text` is
// UTF-8. A zero byte is an ordinary character. Runs of ASCII are skipped eight
// bytes at a time: the profile reader validates every text of a profile.
std::optional<Utf8Violation> find_invalid_utf8(std::string_view text);

// Most texts are short ASCII names: this settles them without a call.
inline bool is_ascii(std::string_view text) {
  unsigned char seen = 0;
  for (const char c : text) {
    seen |= static_cast<unsigned char>(c);
  }
  return seen < 0x80;
}

void append_utf8(std::string& out, char32_t code_point);

}  // namespace zelk_text
