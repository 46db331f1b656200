// Text shown inside double quotes in a diagnostic.
#pragma once

#include <string>
#include <string_view>

namespace zelk_text {

// `text` in double quotes, with a backslash before `"` and `\`. So that a
// diagnostic stays one printable line whatever the bytes are: \n, \r, \t and \0
// for those bytes, \u{1b} for other control characters, and \x{ff} for each byte
// that is not part of a UTF-8 character. Zero bytes are shown, never cut at.
std::string quoted(std::string_view text);

}  // namespace zelk_text
