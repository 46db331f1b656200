// Strict UTF-8 validation, with the error position that Utf8Error reports.
#pragma once

#include <expected>
#include <span>

#include "zelk/package/package_error.h"

namespace zelk_package {

// Most texts are short ASCII names: this settles them without a call.
inline bool is_ascii(std::span<const unsigned char> bytes) {
  unsigned char seen = 0;
  for (const unsigned char byte : bytes) {
    seen |= byte;
  }
  return seen < 0x80;
}

// Succeeds when `bytes` as a whole are UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF. A zero byte is an ordinary character.
std::expected<void, Utf8Error> validate_utf8(std::span<const unsigned char> bytes);

}  // namespace zelk_package
