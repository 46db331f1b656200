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

// Valid UTF-8 without control characters (C0 and DEL): safe to show as it is.
bool is_printable(std::string_view text);

// How text from the command line or the environment appears in a message:
// in single quotes when it is printable ('--foo'); otherwise quoted()'s
// escaped form in double quotes ("--f\u{1b}[2Joo"), so that a message never
// carries raw control bytes to the terminal.
std::string quoted_argument(std::string_view text);

// `text` as it is when printable, otherwise quoted(): a name shown inside a
// sentence ("held by pid 12 (hardware_e2e, ...)") that came from a file or
// another process.
std::string shown(std::string_view text);

}  // namespace zelk_text
