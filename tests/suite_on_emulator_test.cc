// The real suite against the real emulated runners: everything passes, and
// each injected fault fails exactly the scenarios of the runner it names.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk/testing/child_process.h"

namespace zelk_e2e {

using zelk_testing::run_program;
using zelk_testing::ScratchDirectory;
using zelk_testing::SuiteRun;
namespace {

const std::vector<std::string> HOST_EXCHANGE_SCENARIOS = {
    "distinct_sources_can_write_disjoint_host_ranges",
    "h2d_compute_d2d_compute_d2h_works",
    "high_address_large_h2d_and_d2h_work",
    "host_routes_cover_every_endpoint_field",
    "initialized_d2d_relay_and_d2h_work",
    "initialized_local_tile_d2h_works",
    "initialized_remote_tile_d2h_works",
    "large_h2d_timed_relay_and_d2h_composition_works",
    "local_h2d_and_d2h_round_trip_works",
    "randomized_multi_tile_host_round_trips_work",
    "remote_tile_h2d_and_d2h_work",
};

const std::vector<std::string> GRAPH_SCENARIOS = {
    "all_tile_permutation_works",
    "all_tile_reduction_works",
    "compiler_segmented_allocation_executes_on_hardware",
    "direct_multicast_works",
    "multicast_receiver_can_send_in_same_phase",
    "sparse_compute_to_dense_exchange_works",
};

const std::string GEMM = "blocked_gemm_with_cycle_profile_works";
const std::string ATTENTION = "flash_attention_matches_host_softmax_across_encoder_shapes";
const std::string RANDOMIZED = "randomized_static_d2d_graphs_work";

class SuiteOnEmulatorTest : public ::testing::Test {
 protected:
  SuiteRun run_suite(std::map<std::string, std::string> environment) {
    environment.emplace("TMPDIR", scratch_.path().string());
    environment.emplace("ZELK_TEST_THREADS", "2");
    environment.emplace("ZELK_CARD_LOCK_FILE", ZELK_TEST_CARD_LOCK_FILE);  // not the host's /run/lock
    return run_program(ZELK_SUITE, {}, environment, scratch_.path());
  }

  static void expect_outcomes(const SuiteRun& result, const std::vector<std::string>& failing,
                              const std::string& message) {
    EXPECT_EQ(result.exit_code, failing.empty() ? 0 : 1);
    EXPECT_NE(result.out.find(fmt::format("test result: {}. {} passed; {} failed;", failing.empty() ? "ok" : "FAILED",
                                          20 - failing.size(), failing.size())),
              std::string::npos)
        << result.out;
    for (const std::string& scenario : failing) {
      EXPECT_NE(result.out.find("test " + scenario + " ... FAILED"), std::string::npos) << scenario;
    }
    if (!message.empty()) {
      EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
    }
  }

  ScratchDirectory scratch_;
};

TEST_F(SuiteOnEmulatorTest, AllTwentyScenariosPass) {
  const SuiteRun result = run_suite({});
  expect_outcomes(result, {}, "");
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path())) << "a passing GEMM scenario removes its profile";
}

TEST_F(SuiteOnEmulatorTest, HostWriteJitterIsForwardedAndStillPasses) {
  const SuiteRun result =
      run_suite({{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "20"}, {"ZELK_TEST_HOST_WRITE_JITTER_SEED", "12345"}});
  expect_outcomes(result, {}, "");
}

TEST_F(SuiteOnEmulatorTest, MalformedJitterFailsTheRunnersThatGetIt) {
  std::vector<std::string> failing = HOST_EXCHANGE_SCENARIOS;
  failing.push_back(GEMM);
  const SuiteRun result = run_suite({{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "soon"}});
  expect_outcomes(result, failing, "hardware capability \"remote-tile H2D and D2H\" failed with exit status: 2\n");
  EXPECT_NE(result.err.find("ZELK_HOST_WRITE_JITTER_MAX_US"), std::string::npos) << result.err;
}

TEST_F(SuiteOnEmulatorTest, EachInjectedFaultFailsExactlyItsScenarios) {
  struct Case {
    std::string fault;
    std::vector<std::string> failing;
    std::string message;
  };
  const Case cases[] = {
      {"zelk-gemm-e2e=exit:3",
       {GEMM},
       "hardware capability \"blocked GEMM with per-tile cycle profile\" failed with exit status: 3\n"},
      {"zelk-hardware-e2e=signal:11", GRAPH_SCENARIOS,
       "hardware capability \"all-tile reduction graph\" failed with signal: 11 (SIGSEGV)"},
      {"zelk-host-e2e=corrupt", HOST_EXCHANGE_SCENARIOS,
       "hardware capability \"64-KiB high-address H2D and D2H\" failed with exit status: 1\n"},
      {"zelk-randomized-e2e=corrupt",
       {RANDOMIZED},
       "hardware capability \"randomized exchange graph seed 0x5a454c4b2d535441\" failed with exit status: 1\n"},
      {"zelk-attention-f16-e2e=corrupt",
       {ATTENTION},
       "hardware capability \"FP16 FlashAttention for encoder head dimensions and batch sizes\" failed with exit "
       "status: 1\n"},
      {"zelk-gemm-e2e=profile-without:idle",
       {GEMM},
       "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
       "                    sample.step.kind == zelk_package::ProfileStepKind::Idle)\n        })\n"},
      {"zelk-gemm-e2e=profile-without:synchronization", {GEMM}, "zelk_package::ProfileStepKind::Synchronization)"},
      {"zelk-gemm-e2e=no-profile", {GEMM}, "unexpected error: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const SuiteRun result = run_suite({{"ZELK_EMULATOR_FAULT", c.fault}});
    expect_outcomes(result, c.failing, c.message);
  }
}

TEST_F(SuiteOnEmulatorTest, AFailingGemmProfileIsLeftForInspection) {
  const SuiteRun result = run_suite({{"ZELK_EMULATOR_FAULT", "zelk-gemm-e2e=profile-without:compute"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / fmt::format("zelk-stack-gemm-profile-{}.capnp", result.pid)));
}

}  // namespace
}  // namespace zelk_e2e
