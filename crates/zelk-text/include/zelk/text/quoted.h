// Text that this system did not write (names from files and other processes,
// command-line and environment values, runners' output), shown in a message,
// a report or a terminal. One rule says which characters are never shown as
// they are, for every form below and for the JSON and XML writers:
// is_shown_escaped().
#pragma once

#include <string>
#include <string_view>

namespace zelk_text {

// The characters a terminal acts on or that reorder the text around them, so
// that shown raw they could hide, move or forge what a reader sees: the C0
// controls (U+0000 to U+001F), DEL (U+007F), the C1 controls (U+0080 to
// U+009F: U+009B is a terminal's CSI as ESC [ is), and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069: U+202E shows "exe.txt" as "txt.exe"). Together with bytes that are
// not UTF-8, they are shown escaped wherever outside text is shown.
constexpr bool is_shown_escaped(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == 0x061C ||
         code_point == 0x200E || code_point == 0x200F || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

// Which bytes a quoted text shows as they are. Either way `"` and `\` get a
// backslash, zero bytes are shown and never cut at, and the result is one
// printable line whatever the bytes are.
enum class QuoteStyle {
  // UTF-8 characters stay as they are, except those is_shown_escaped() names:
  // \n, \r, \t and \0 for those bytes, \u{1b} (the code point in lowercase
  // hexadecimal) for the others, and \x{ff} for each byte that is not part of
  // a UTF-8 character:
  //   quoted("caf\xC3\xA9\n\x1b\xC2\x9B\xFF") == R"("café\n\u{1b}\u{9b}\x{ff}")"
  Text,
  // Only printable ASCII (U+0020 to U+007E) stays; every other byte becomes
  // \xNN, UTF-8 or not. For raw bytes from the environment or the file system,
  // which the emulated runners show in their messages this way:
  //   quoted("a\"b\xFF", QuoteStyle::Bytes) == R"("a\"b\xff")"
  Bytes,
};

// `text` in double quotes, escaped as `style` says.
std::string quoted(std::string_view text, QuoteStyle style = QuoteStyle::Text);

// Valid UTF-8 with no character that is_shown_escaped() names: safe to show as
// it is.
bool is_printable(std::string_view text);

// How text from the command line or the environment appears in a message:
// in single quotes when it is printable ('--foo'); otherwise quoted()'s
// escaped form in double quotes ("--f\u{1b}[2Joo"), so that a message never
// carries raw control bytes to the terminal.
std::string quoted_argument(std::string_view text);

// `text` as it is when printable, otherwise quoted(): a name shown inside a
// sentence ("held by pid 12 (hardware_e2e, ...)", "error: FILE: ...") that
// came from a file, another process or the command line.
std::string shown(std::string_view text);

// Many lines of outside text (a runner's captured stderr) shown under a
// heading: line feeds and tabs stay, and so do `"` and `\`; every other
// character that quoted() escapes is escaped as quoted() does it:
//   shown_lines("ok\n\x1b[2Jgone\r\n") == "ok\n\\u{1b}[2Jgone\\r\n"
std::string shown_lines(std::string_view text);

}  // namespace zelk_text
