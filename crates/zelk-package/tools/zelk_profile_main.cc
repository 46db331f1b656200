// zelk-profile: look into a cycle profile written by the blocked GEMM runner.
#include <unistd.h>

#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "tool_commands.h"
#include "zelk/files/atomic_file.h"
#include "zelk/files/fd_stream_buf.h"
#include "zelk/package/package_error.h"
#include "zelk/text/standard_streams.h"
#include "zelk/text/system_error_text.h"

int main(int argc, char** argv) {
  // First, before anything is opened: a file opened while stdout is closed
  // would become stdout and receive the results.
  if (const int error = zelk_text::open_closed_standard_streams(); error != 0) {
    std::cerr << "error: cannot open /dev/null for a closed standard stream: "
              << zelk_text::system_error_text({error, std::system_category()}) << "\n";
    return zelk_package::EXIT_FAILED;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  zelk_files::FdStreamBuf output(zelk_files::standard_output_descriptor());
  std::ostream out(&output);
  const int status = zelk_package::run_zelk_profile(args, out, std::cerr);
  output.pubsync();
  if (const int error = output.error(); error != 0) {
    std::cerr << "error: cannot write standard output: "
              << zelk_text::system_error_text({error, std::system_category()}) << "\n";
    return zelk_package::EXIT_FAILED;
  }
  return status;
}
