/*
 * Runs the GEMM runner as a child process in a scratch directory and returns the bytes of the
 * profile it wrote there.
 */
#include "emulated_gemm_profile.h"

#include <stdexcept>
#include <string>

#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package::testing {

std::vector<std::byte> emulated_gemm_profile_bytes(int dimension) {
  const zelk_testing::ScratchDirectory scratch;
  const std::string path = (scratch.path() / "gemm.capnp").string();
  // Block 1,1 needs a dimension of at least 16: blocks are 8 wide, so 8 has only block 0,0.
  const zelk_testing::ProcessResult run =
      zelk_testing::run_process({.program = ZELK_GEMM_RUNNER,
                                 .environment = {"ZELK_GEMM_DIMENSION=" + std::to_string(dimension),
                                                 "ZELK_PROFILE_OUTPUT=" + path, "ZELK_GEMM_SRAM_CHECK_BLOCK=1,1"},
                                 .working_directory = scratch.path()});
  // Checked before reading, so a failed run reports the runner's own stderr.
  if (run.exit_code != 0) throw std::runtime_error("the GEMM runner failed: " + run.err);
  const std::string bytes = zelk_testing::read_file(path);
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  return std::vector<std::byte>(data, data + bytes.size());
}

}  // namespace zelk_package::testing
