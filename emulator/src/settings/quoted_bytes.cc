/*
 * Puts text in double quotes, escaping quotes and backslashes and writing bytes outside printable
 * ASCII as hexadecimal.
 */
#include "zelk/emulator/quoted_bytes.h"

#include <fmt/format.h>

namespace zelk_emulator {

std::string quoted_bytes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, byte 0xe9 would otherwise be negative and not print as e9.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7e) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace zelk_emulator
