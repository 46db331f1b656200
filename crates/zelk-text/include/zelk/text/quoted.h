// Text shown inside double quotes in a diagnostic.
#pragma once

#include <string>
#include <string_view>

namespace zelk_text {

// Which bytes a quoted text shows as they are. Either way `"` and `\` get a
// backslash, zero bytes are shown and never cut at, and the result is one
// printable line whatever the bytes are.
enum class QuoteStyle {
  // UTF-8 characters stay as they are. \n, \r, \t and \0 for those bytes,
  // \u{1b} for other control characters and DEL, and \x{ff} for each byte that
  // is not part of a UTF-8 character:
  //   quoted("caf\xC3\xA9\n\x1b\xFF") == R"("café\n\u{1b}\x{ff}")"
  Text,
  // Only printable ASCII (U+0020 to U+007E) stays; every other byte becomes
  // \xNN, UTF-8 or not. For raw bytes from the environment or the file system,
  // which the emulated runners show in their messages this way:
  //   quoted("a\"b\xFF", QuoteStyle::Bytes) == R"("a\"b\xff")"
  Bytes,
};

// `text` in double quotes, escaped as `style` says.
std::string quoted(std::string_view text, QuoteStyle style = QuoteStyle::Text);

}  // namespace zelk_text
