#include "quoted_argument.h"

#include "zelk/text/quoted.h"
#include "zelk/text/utf8.h"

namespace zelk_harness {

bool is_printable(std::string_view text) {
  while (!text.empty()) {
    const zelk_text::DecodedCodePoint decoded = zelk_text::decode_utf8(text);
    if (!decoded.valid || decoded.code_point < 0x20 || decoded.code_point == 0x7F) {
      return false;
    }
    text.remove_prefix(decoded.length);
  }
  return true;
}

std::string quoted_argument(std::string_view text) {
  return is_printable(text) ? "'" + std::string(text) + "'" : zelk_text::quoted(text);
}

}  // namespace zelk_harness
