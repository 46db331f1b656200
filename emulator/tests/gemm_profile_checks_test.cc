// The GEMM runner's profile, read with the package library's reader and put
// through the same checks the suite applies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_comparison.h"
#include "zelk/package/profile_report.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_emulator {
namespace {

namespace fs = std::filesystem;

class GemmProfileChecks : public ::testing::Test {
 protected:
  // Runs the GEMM runner with the suite's settings and the given fault,
  // writing its profile to `name` in the scratch directory.
  fs::path run_gemm(const std::string& fault, const std::string& name = "profile.capnp") {
    const fs::path path = scratch_.path() / name;
    std::vector<std::string> environment = {"ZELK_GEMM_DIMENSION=128", "ZELK_PROFILE_OUTPUT=" + path.string(),
                                            "ZELK_GEMM_SRAM_CHECK_BLOCK=1,1"};
    if (!fault.empty()) environment.push_back("ZELK_EMULATOR_FAULT=" + fault);
    const auto runner = zelk_testing::run_process(
        {.program = std::string(ZELK_TEST_RUNNER_DIR) + "/zelk-gemm-e2e", .environment = environment});
    EXPECT_TRUE(runner.exited && runner.exit_code == 0) << zelk_testing::describe(runner);
    return path;
  }

  static std::optional<zelk_package::ProfileReport> read(const fs::path& path) {
    auto opened = zelk_package::open_profile_file(path);
    if (!opened) {
      ADD_FAILURE() << opened.error().diagnostic();
      return std::nullopt;
    }
    auto report = zelk_package::ProfileReport::read(std::move(*opened));
    if (!report) {
      ADD_FAILURE() << report.error().diagnostic();
      return std::nullopt;
    }
    return std::move(*report);
  }

  // Runs the runner with `fault` and returns the first check its profile
  // fails, if any.
  std::optional<std::string> first_failed_check(const std::string& fault) {
    const auto report = read(run_gemm(fault));
    if (!report) return "unreadable";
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

TEST_F(GemmProfileChecks, ASlowCardsProfileStaysValidAndTheCycleBudgetSeesIt) {
  const fs::path baseline = run_gemm("", "baseline.capnp");
  const auto normal = read(baseline);
  ASSERT_TRUE(normal.has_value());
  struct Case {
    std::string factor;
    std::uint64_t thousandths;
  };
  for (const Case& c : {Case{"2", 2000}, Case{"1.5", 1500}, Case{"1.001", 1001}, Case{"1000", 1000000}}) {
    SCOPED_TRACE("slow:" + c.factor);
    const auto slowed = read(run_gemm("zelk-gemm-e2e=slow:" + c.factor));
    ASSERT_TRUE(slowed.has_value());
    const auto failed = zelk_package::first_failed_gemm_profile_check(*slowed);
    EXPECT_FALSE(failed.has_value()) << *failed;
    // The same samples, each start and end cycle multiplied and rounded down,
    // so every tile's samples stay in order and those that met still meet.
    ASSERT_EQ(slowed->tiles.size(), normal->tiles.size());
    for (std::size_t tile = 0; tile < normal->tiles.size(); ++tile) {
      const auto& expected_samples = normal->tiles[tile].samples;
      const auto& samples = slowed->tiles[tile].samples;
      ASSERT_EQ(samples.size(), expected_samples.size()) << "tile " << tile;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        zelk_package::CycleSample expected = expected_samples[i];
        expected.start_cycle = static_cast<std::uint32_t>(expected.start_cycle * c.thousandths / 1000);
        expected.end_cycle = static_cast<std::uint32_t>(expected.end_cycle * c.thousandths / 1000);
        ASSERT_EQ(samples[i], expected) << "tile " << tile << " sample " << i;
        if (i > 0) {
          ASSERT_EQ(samples[i].start_cycle, samples[i - 1].end_cycle) << "tile " << tile << " sample " << i;
        }
      }
    }
  }

  // What `zelk-profile diff` and the suite's gate say: twice the cycles of
  // every kind. A factor within the limit passes it, as a real card's noise would.
  const auto totals = [&](const std::string& fault) {
    const auto report = read(run_gemm(fault));
    return report ? zelk_package::profile_totals(*report) : zelk_package::ProfileTotals{};
  };
  const auto doubled = zelk_package::check_cycle_budget(totals("zelk-gemm-e2e=slow:2"), baseline, 1);
  ASSERT_TRUE(doubled.has_value()) << doubled.error().message();
  EXPECT_EQ(doubled->value_or("within"),
            "cycle budget exceeded: exchange 38438976 cycles vs 19219488 in the baseline (+100.0 %, limit 1 %); "
            "compute 8396800 cycles vs 4198400 in the baseline (+100.0 %, limit 1 %); synchronization 883200 cycles "
            "vs 441600 in the baseline (+100.0 %, limit 1 %); idle 218689472 cycles vs 109344736 in the baseline "
            "(+100.0 %, limit 1 %); baseline: " +
                baseline.string());
  const auto slightly = zelk_package::check_cycle_budget(totals("zelk-gemm-e2e=slow:1.005"), baseline, 1);
  ASSERT_TRUE(slightly.has_value()) << slightly.error().message();
  EXPECT_EQ(slightly->value_or("within"), "within");
}

}  // namespace
}  // namespace zelk_emulator
