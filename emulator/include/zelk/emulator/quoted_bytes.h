// Raw bytes from the environment or the file system, made printable.
#pragma once

#include <string>
#include <string_view>

namespace zelk_emulator {

// `text` in double quotes; `"` and `\` get a backslash, and bytes outside
// printable ASCII become \xNN, so any value prints as one safe line:
// quoted_bytes("a\"b\xff") == R"("a\"b\xff")".
std::string quoted_bytes(std::string_view text);

}  // namespace zelk_emulator
