// The one text every component shows for a system error.
#pragma once

#include <string>
#include <system_error>

namespace zelk_text {

// The system's description of the error, then its number:
//   system_error_text(std::error_code(ENOENT, std::system_category()))
//     == "No such file or directory (os error 2)"
std::string system_error_text(std::error_code error);

}  // namespace zelk_text
