// The reader's UTF-8 check: a validator that only tells whether the bytes are
// well-formed, and, when they are not, zelk_text's decoder, with the failure
// given the position fields that Utf8Error reports.
#pragma once

#include <expected>
#include <string_view>

#include "zelk/package/package_error.h"

namespace zelk_package {

// Succeeds when `bytes` as a whole are UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF. A zero byte is an ordinary character.
// Otherwise `valid_up_to` counts the valid bytes before the first ill-formed
// subpart, and `error_len` is that subpart's length, or none when the text ends
// inside it.
std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);

}  // namespace zelk_package
