// zelk-profile: look into a cycle profile written by the blocked GEMM runner.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "tool_commands.h"
#include "zelk/build_version.h"
#include "zelk/files/atomic_file.h"
#include "zelk/files/checked_output.h"
#include "zelk/package/package_error.h"
#include "zelk/text/standard_streams.h"
#include "zelk/text/system_error_text.h"
#include "zelk/text/version_text.h"

namespace {

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  zelk_files::CheckedOutput output(zelk_files::standard_output_descriptor());
  std::ostream out(&output);
  const std::string version = zelk_text::version_text("zelk-profile", zelk_build::VERSION, zelk_build::revision());
  const int status = zelk_package::run_zelk_profile(args, out, std::cerr, version);
  if (const int error = output.finish(); error != 0) {
    std::cerr << "error: cannot write standard output: "
              << zelk_text::system_error_text({error, std::system_category()}) << "\n";
    return zelk_package::EXIT_FAILED;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before anything is opened: a file opened while stdout is closed
  // would become stdout and receive the results.
  if (const int error = zelk_text::open_closed_standard_streams(); error != 0) {
    std::cerr << "error: cannot open /dev/null for a closed standard stream: "
              << zelk_text::system_error_text({error, std::system_category()}) << "\n";
    return zelk_package::EXIT_FAILED;
  }
  if (!zelk_package::has_memory_to_run(std::cerr)) {
    return zelk_package::EXIT_FAILED;
  }
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The views say in their own words when memory runs out while they read
    // or write; what is left is the arguments and the output's buffer.
    std::cerr << "error: " << zelk_text::system_error_text({ENOMEM, std::system_category()}) << "\n";
    return zelk_package::EXIT_FAILED;
  }
}
