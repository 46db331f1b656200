// Strict UTF-8 decoding, for writers that must show any bytes as valid text
// (JSON and XML reports, quoted diagnostics).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk_text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

struct DecodedCodePoint {
  char32_t code_point = REPLACEMENT_CHARACTER;
  // Bytes consumed: the whole sequence when valid, exactly one byte otherwise.
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the code point at the front of `text`, which must not be empty.
// Overlong forms, surrogates (U+D800..U+DFFF), values above U+10FFFF and
// truncated sequences are invalid; an invalid result consumes one byte, so a
// caller that replaces it with U+FFFD replaces each offending byte once.
DecodedCodePoint decode_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace zelk_text
