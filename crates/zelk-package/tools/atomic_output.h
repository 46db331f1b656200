// Writing an output file whole or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace zelk_package {

// Calls `write` with a stream into a new temporary file beside `path`, then
// renames it over `path`: readers see the old file or the complete new one,
// never a part. The new file gets the usual permissions (0666 less the umask).
// On any failure (creating, writing, closing or renaming) the temporary file is
// removed, `path` is left as it was, and the error reads
// "cannot write 'PATH': <system error> (os error N)".
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       const std::function<void(std::ostream&)>& write);

}  // namespace zelk_package
