// What a program prints for --version, one form for every program of the
// project:
//
//   hardware_e2e 0.3.0
//   revision 5e4f057
//
// The second line says which sources the program was built from, and is left
// out when the build did not know (the revision is empty).
#pragma once

#include <string>
#include <string_view>

namespace zelk_text {

std::string version_text(std::string_view program, std::string_view version, std::string_view revision);

}  // namespace zelk_text
