// The zelk-profile command line, apart from main(): parsing, dispatch and the
// subcommands, writing to the given streams so that main() stays trivial.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace zelk_package {

// Named exit statuses of zelk-profile.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // unreadable profile, failed check, cycle budget exceeded, unwritable output
inline constexpr int EXIT_USAGE = 2;   // unknown command, missing or extra arguments

// `args` excludes the program name. Results go to `out`, errors and warnings
// (each line starting with "error: " or "warning: ") and the usage to `err`.
// `version_text` (zelk_text::version_text) is what --version prints.
int run_zelk_profile(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                     std::string_view version_text);

// Asked first in main(): false, after telling `err`, when less memory is left
// under RLIMIT_AS (ulimit -v) than the tool needs to run at all. So little
// that the C++ runtime may have been unable to make its reserve for
// exceptions, and the first std::bad_alloc would end the tool through
// std::terminate rather than as an error. Allocates nothing.
bool has_memory_to_run(std::ostream& err);

}  // namespace zelk_package
