/*
 * Chooses between two quoted forms for a message by scanning the text one code point at a time;
 * the first invalid or control one decides for the escaped form.
 */
#include "quoted_argument.h"

#include "zelk/text/quoted.h"
#include "zelk/text/utf8.h"

namespace zelk_harness {

bool is_printable(std::string_view text) {
  while (!text.empty()) {
    const zelk_text::DecodedCodePoint decoded = zelk_text::decode_utf8(text);
    // `valid` is tested first, so the range checks only see properly decoded code points.
    if (!decoded.valid || decoded.code_point < 0x20 || decoded.code_point == 0x7F) {
      return false;
    }
    text.remove_prefix(decoded.length);
  }
  // Empty text gets here too, so it is shown as ''.
  return true;
}

std::string quoted_argument(std::string_view text) {
  if (!is_printable(text)) return zelk_text::quoted(text);
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about "'" + string.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

}  // namespace zelk_harness
