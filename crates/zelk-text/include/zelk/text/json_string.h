// JSON string literals, written one way for every JSON the project produces:
// the harness's json report and listing, and the trace export.
//
// The literal, quotes included, is valid JSON in UTF-8 whatever bytes the text
// holds:
//   - `"` and `\` get a backslash; backspace, form feed, line feed, carriage
//     return and tab become \b, \f, \n, \r and \t; every other character that
//     zelk_text::is_shown_escaped() names (the other C0 controls, DEL, the C1
//     controls and the bidirectional formatting characters) becomes \uXXXX
//     (lowercase hex), so that a report printed to a terminal carries none of
//     them raw;
//   - other well-formed UTF-8 is copied byte for byte;
//   - each ill-formed subpart (the maximal subpart, see utf8.h) becomes one
//     U+FFFD, as the Unicode standard recommends.
// So the literal reads back, in any JSON reader, as the string that a WHATWG
// TextDecoder (a browser) reads from the same bytes; it is what ECMAScript's
// JSON.stringify gives for that string, with the \uXXXX escapes above added:
//
//   json_string("a\"b\n\x01")      == R"("a\"b\n\u0001")"
//   json_string("\xC2\x9B" "2J")    == R"("\u009b2J")"
//   json_string("cut \xE2\x82")    == "\"cut \uFFFD\""   (one U+FFFD, as UTF-8)
//   json_string("\xC0\xAF")        == "\"\uFFFD\uFFFD\"" (C0 never starts a sequence)
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelk_text {

// Appends the literal to `out`; nothing is allocated beyond the buffer's own
// growth, for writers that stream many strings.
void append_json_string(fmt::memory_buffer& out, std::string_view text);

// The literal as a string.
std::string json_string(std::string_view text);

}  // namespace zelk_text
