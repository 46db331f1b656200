// The GEMM runner's profile, read with the package library's reader and put
// through the same checks the suite applies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_report.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_emulator {
namespace {

namespace fs = std::filesystem;

class GemmProfileChecks : public ::testing::Test {
 protected:
  // Runs the GEMM runner with the suite's settings and the given fault, then
  // reads its profile and returns the first failed check, if any.
  std::optional<std::string> first_failed_check(const std::string& fault) {
    const std::string path = (scratch_.path() / "profile.capnp").string();
    std::vector<std::string> environment = {"ZELK_GEMM_DIMENSION=128", "ZELK_PROFILE_OUTPUT=" + path,
                                            "ZELK_GEMM_SRAM_CHECK_BLOCK=1,1"};
    if (!fault.empty()) environment.push_back("ZELK_EMULATOR_FAULT=" + fault);
    const auto runner = zelk_testing::run_process(
        {.program = std::string(ZELK_TEST_RUNNER_DIR) + "/zelk-gemm-e2e", .environment = environment});
    EXPECT_TRUE(runner.exited && runner.exit_code == 0) << zelk_testing::describe(runner);
    auto opened = zelk_package::open_profile_file(path);
    if (!opened) {
      ADD_FAILURE() << opened.error().diagnostic();
      return "unreadable";
    }
    auto report = zelk_package::ProfileReport::read(std::move(*opened));
    if (!report) {
      ADD_FAILURE() << report.error().diagnostic();
      return "unreadable";
    }
    return zelk_package::first_failed_gemm_profile_check(*report);
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_F(GemmProfileChecks, TheRunnersProfilePassesEveryCheck) {
  const auto failed = first_failed_check("");
  EXPECT_FALSE(failed.has_value()) << *failed;
}

TEST_F(GemmProfileChecks, LeavingOutAKindFailsExactlyThatKindsCheck) {
  for (const auto& [kind, model] : {std::pair{"exchange", "Exchange"}, std::pair{"compute", "Compute"},
                                    std::pair{"synchronization", "Synchronization"}, std::pair{"idle", "Idle"}}) {
    SCOPED_TRACE(kind);
    const auto failed = first_failed_check(std::string("zelk-gemm-e2e=profile-without:") + kind);
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find(std::string("zelk_package::ProfileStepKind::") + model + ")"), std::string::npos) << *failed;
  }
}

}  // namespace
}  // namespace zelk_emulator
