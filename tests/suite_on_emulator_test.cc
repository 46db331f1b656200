// The real suite against the real emulated runners: everything passes, and
// each injected fault fails exactly the scenarios of the runner it names.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk/testing/child_process.h"
#include "zelk/testing/scenario_table.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_e2e {

using zelk_testing::ProcessResult;
using zelk_testing::scenarios_launching;
using zelk_testing::ScratchDirectory;
namespace {

// The expected failures come from the scenario table, looked up by runner name, so a scenario
// added for a runner joins its list without a change here.
const std::vector<std::string> HOST_EXCHANGE_SCENARIOS = scenarios_launching("zelk-host-e2e");
const std::vector<std::string> GRAPH_SCENARIOS = scenarios_launching("zelk-hardware-e2e");
const std::vector<std::string> GEMM_SCENARIOS = scenarios_launching("zelk-gemm-e2e");
const std::vector<std::string> ATTENTION_SCENARIOS = scenarios_launching("zelk-attention-f16-e2e");
const std::vector<std::string> RANDOMIZED_SCENARIOS = scenarios_launching("zelk-randomized-e2e");

// Runs the suite as a child process with a controlled environment and checks its report.
// GoogleTest builds a new fixture for each test, so tests share no scratch directory, while
// several runs inside one test do.
class SuiteOnEmulatorTest : public ::testing::Test {
 protected:
  ProcessResult run_suite(std::map<std::string, std::string> environment, std::vector<std::string> arguments = {}) {
    // emplace does not replace an existing key, so a test can override any of these defaults by
    // passing its own value.
    environment.emplace("TMPDIR", scratch_.path().string());
    environment.emplace("ZELK_TEST_THREADS", "2");
    environment.emplace("PATH", "/usr/bin:/bin");
    environment.emplace("ZELK_CARD_LOCK_FILE", ZELK_TEST_CARD_LOCK_FILE);  // not the host's /run/lock
    // Not the host's health records either.
    environment.emplace("ZELK_CARD_STATE_DIR", (scratch_.path() / "card-state").string());
    return zelk_testing::run_process({.program = ZELK_SUITE,
                                      .arguments = std::move(arguments),
                                      .environment = zelk_testing::environment_entries(environment),
                                      .working_directory = scratch_.path()});
  }

  // Checks the exit code, the totals and the failing names together. With three failing scenarios
  // the summary must read "17 passed; 3 failed", so an unexpected extra failure shows in the
  // counts even though only the expected names are searched for. An empty message skips the last
  // check. The 20 is the size of the whole suite and has to follow it.
  static void expect_outcomes(const ProcessResult& result, const std::vector<std::string>& failing,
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

  // Holds the suite's temporary files and the card health records, so a record written by one run
  // is still there for the next run of the same test.
  ScratchDirectory scratch_;
};

TEST_F(SuiteOnEmulatorTest, AllTwentyScenariosPass) {
  const ProcessResult result = run_suite({});
  expect_outcomes(result, {}, "");
  // The directory also serves as TMPDIR and working directory, so any file left behind by a run
  // would show here.
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path())) << "a passing GEMM scenario removes its profile";
}

TEST_F(SuiteOnEmulatorTest, HostWriteJitterIsForwardedAndStillPasses) {
  // The settings are valid, so delayed host writes may change the timing but no outcome.
  const ProcessResult result =
      run_suite({{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "20"}, {"ZELK_TEST_HOST_WRITE_JITTER_SEED", "12345"}});
  expect_outcomes(result, {}, "");
}

TEST_F(SuiteOnEmulatorTest, MalformedJitterFailsTheRunnersThatGetIt) {
  // Only the host exchange and GEMM runners are given the jitter settings. Scenarios of the other
  // runners must still pass with the malformed value set.
  std::vector<std::string> failing = HOST_EXCHANGE_SCENARIOS;
  failing.insert(failing.end(), GEMM_SCENARIOS.begin(), GEMM_SCENARIOS.end());
  const ProcessResult result = run_suite({{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "soon"}});
  expect_outcomes(result, failing, "hardware capability \"remote-tile H2D and D2H\" failed with exit status: 2\n");
  // The name searched for is the runner's variable, without TEST_, which shows that the value was
  // passed on and refused by the runner and not by the suite.
  EXPECT_NE(result.err.find("ZELK_HOST_WRITE_JITTER_MAX_US"), std::string::npos) << result.err;
}

TEST_F(SuiteOnEmulatorTest, EachInjectedFaultFailsExactlyItsScenarios) {
  struct Case {
    std::string fault;
    std::vector<std::string> failing;
    std::string message;
  };
  // A fault is written as runner=fault. The exit, signal and corrupt rows make the runner itself
  // fail, so the message gives its status: exit:3 comes back as 3, and corrupt data as 1. In the
  // profile rows the failure comes from the suite's look at the profile, so the message is a
  // failed assertion or a missing file. One message is checked per row, even where several
  // scenarios fail.
  const Case cases[] = {
      {"zelk-gemm-e2e=exit:3", GEMM_SCENARIOS,
       "hardware capability \"blocked GEMM with per-tile cycle profile\" failed with exit status: 3\n"},
      {"zelk-hardware-e2e=signal:11", GRAPH_SCENARIOS,
       "hardware capability \"all-tile reduction graph\" failed with signal: 11 (SIGSEGV)"},
      {"zelk-host-e2e=corrupt", HOST_EXCHANGE_SCENARIOS,
       "hardware capability \"64-KiB high-address H2D and D2H\" failed with exit status: 1\n"},
      {"zelk-randomized-e2e=corrupt", RANDOMIZED_SCENARIOS,
       "hardware capability \"randomized exchange graph seed 0x5a454c4b2d535441\" failed with exit status: 1\n"},
      {"zelk-attention-f16-e2e=corrupt", ATTENTION_SCENARIOS,
       "hardware capability \"FP16 FlashAttention for encoder head dimensions and batch sizes\" failed with exit "
       "status: 1\n"},
      {"zelk-gemm-e2e=profile-without:idle", GEMM_SCENARIOS,
       "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
       "                    sample.step.kind == zelk_package::ProfileStepKind::Idle)\n        })\n"},
      {"zelk-gemm-e2e=profile-without:synchronization", GEMM_SCENARIOS,
       "zelk_package::ProfileStepKind::Synchronization)"},
      {"zelk-gemm-e2e=no-profile", GEMM_SCENARIOS, "unexpected error: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const ProcessResult result = run_suite({{"ZELK_EMULATOR_FAULT", c.fault}});
    expect_outcomes(result, c.failing, c.message);
  }
}

// A sweep of two cards with a fault on card 1 only: the bad card shows in
// every report, and the good one passes.
TEST_F(SuiteOnEmulatorTest, ASweepShowsTheCardWithAFault) {
  // The @1 limits the fault to card 1. Two scenarios on two cards make four results, and only the
  // reduction on card 1 may fail: the round trip does not use the faulty runner, so it passes on
  // both cards.
  const ProcessResult result = run_suite(
      {{"ZELK_EMULATOR_FAULT", "zelk-hardware-e2e@1=corrupt"}},
      {"--cards", "0,1", "--each-card", "--exact", "all_tile_reduction_works", "local_h2d_and_d2h_round_trip_works"});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  // The fifth string spans two summary lines, so it also checks that card 1 follows card 0
  // directly.
  for (const std::string line :
       {"test all_tile_reduction_works [card 0] ... ok", "test all_tile_reduction_works [card 1] ... FAILED",
        "test local_h2d_and_d2h_round_trip_works [card 0] ... ok",
        "test local_h2d_and_d2h_round_trip_works [card 1] ... ok", "\ncard 0: 0 failed of 2\ncard 1: 1 failed of 2\n",
        "zelk-hardware-e2e [card 1]: wrong result"}) {
    // Both streams are searched as one text, so it does not matter which of them carries a line.
    EXPECT_NE((result.out + result.err).find(line), std::string::npos) << line << "\n" << result.out << result.err;
  }
}

// A lab's morning: of four cards card 2 is bad; a health check takes it out
// of service, and the next run on all four passes on the other three.
TEST_F(SuiteOnEmulatorTest, AHealthCheckTakesTheBadCardOutAndTheNextRunPassesOnTheOthers) {
  // Both runs get the same fault. The second can only pass if it keeps the faulty runner off card
  // 2.
  const std::map<std::string, std::string> card_2_bad = {{"ZELK_EMULATOR_FAULT", "zelk-hardware-e2e@2=corrupt"}};
  const ProcessResult check = run_suite(card_2_bad, {"--cards", "0-3", "--health-check"});
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  // The health check runs five scenarios on each card. The last string begins at the end of card
  // 2's line and runs on into card 3's, which ties the reason and the earlier state to card 2.
  for (const std::string line :
       {"test all_tile_reduction_works [card 2] ... FAILED", "test all_tile_reduction_works [card 3] ... ok",
        "\ncard 0: 0 failed of 5; now healthy since ", "\ncard 2: 1 failed of 5; now unhealthy since ",
        " (health check: all_tile_reduction_works failed), was unknown\ncard 3: 0 failed of 5; now healthy"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
  }

  // The health record from the check is in the shared scratch directory, and this run reads it
  // from there. Nothing on the command line leaves card 2 out.
  const ProcessResult next = run_suite(card_2_bad, {"--cards", "0-3"});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  // The total is still 20: the scenarios are spread over the remaining cards, not repeated on each
  // or dropped with card 2.
  EXPECT_NE(next.out.find("test result: ok. 20 passed; 0 failed;"), std::string::npos) << next.out;
  EXPECT_TRUE(next.err.starts_with("note: card 2 is unhealthy since ")) << next.err;
  // Card 2 keeps its line in the summary with 0 of 0, so its absence is visible, but no test
  // result may carry its label.
  EXPECT_NE(next.out.find("\ncard 2: 0 failed of 0; unhealthy since "), std::string::npos) << next.out;
  EXPECT_EQ(next.out.find("[card 2]"), std::string::npos) << next.out;
}

TEST_F(SuiteOnEmulatorTest, AFailingGemmProfileIsLeftForInspection) {
  const ProcessResult result = run_suite({{"ZELK_EMULATOR_FAULT", "zelk-gemm-e2e=profile-without:compute"}});
  EXPECT_EQ(result.exit_code, 1);
  // The file name contains the process ID of the suite, not of the runner. A passing run leaves
  // the directory empty, so the profile stays only because the scenario failed.
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / fmt::format("zelk-stack-gemm-profile-{}.capnp", result.pid)));
}

}  // namespace
}  // namespace zelk_e2e
