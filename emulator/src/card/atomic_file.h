// Replacing a file so that a reader sees the old file or the new one, never half.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "zelk/emulator/emulator_error.h"

namespace zelk_emulator {

// Writes `contents` to a new temporary file beside `path` (same directory, so
// the rename cannot cross file systems), then renames it over `path`. On any
// failure the temporary file is removed and `path` is left as it was. `path` is
// raw bytes; the file gets the usual 0666 & ~umask permissions.
std::expected<void, EmulatorError> replace_file_atomically(const std::string& path,
                                                           std::span<const std::byte> contents);

}  // namespace zelk_emulator
