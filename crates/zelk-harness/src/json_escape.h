// JSON string escaping for the json report and listing.
#pragma once

#include <string>
#include <string_view>

namespace zelk_harness {

// Returns `text` as a JSON string literal, quotes included, that any JSON
// parser accepts:
//   - `"` and `\` are escaped; line feed, carriage return, tab, backspace and
//     form feed become \n, \r, \t, \b and \f; every other control character
//     below U+0020 becomes \u00XX (lowercase hex);
//   - valid UTF-8 is kept as it is (DEL and non-ASCII characters included);
//   - each byte that is not part of a valid UTF-8 sequence becomes U+FFFD
//     (written as UTF-8), so the output is always valid UTF-8.
std::string json_string(std::string_view text);

}  // namespace zelk_harness
