// zelk-profile: look into a cycle profile written by the blocked GEMM runner.
#include <iostream>
#include <string>
#include <vector>

#include "tool_commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = zelk_package::run_zelk_profile(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
