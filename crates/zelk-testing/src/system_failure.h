// The one way the testing library reports a refused system call: a
// std::system_error whose text is "WHAT: <the system's text>".
#pragma once

#include <string>
#include <system_error>

namespace zelk_testing {

inline std::system_error system_failure(const std::string& what, int error) {
  return std::system_error(error, std::generic_category(), what);
}

}  // namespace zelk_testing
