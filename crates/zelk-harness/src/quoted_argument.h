// How text from the command line or the environment appears in a message.
#pragma once

#include <string>
#include <string_view>

namespace zelk_harness {

// Valid UTF-8 without control characters (C0 and DEL).
bool is_printable(std::string_view text);

// `text` in single quotes when it is valid UTF-8 without control characters
// ('--foo'); otherwise zelk_text::quoted's escaped form in double quotes
// ("--f\u{1b}[2Joo"), so that a message never carries raw control bytes to
// the terminal.
std::string quoted_argument(std::string_view text);

}  // namespace zelk_harness
