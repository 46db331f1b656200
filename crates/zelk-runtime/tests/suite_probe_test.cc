// Black-box tests of the suite program, built against probe runners that
// record what they were given and end the way a test asks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probe_profile.h"
#include "probe_suite.h"
#include "profile.capnp.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/probe_record.h"
#include "zelk/testing/scenario_table.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_runtime::testing {

using zelk_testing::ProbeLaunch;
using zelk_testing::ProcessResult;
using zelk_testing::read_probe_launches;
using zelk_testing::Scenario;
using zelk_testing::scenarios;
using zelk_testing::ScratchDirectory;
using zelk_testing::Settings;
namespace {

// Runs a suite program with a scrubbed environment: exactly `environment`,
// plus a PATH when it names none.
ProcessResult run_suite_program(const std::string& program, const std::vector<std::string>& arguments,
                                Environment environment, const std::filesystem::path& working_directory) {
  // An environment that already names PATH keeps it, because emplace does nothing for a key that
  // is present. The map is taken by value, so the caller's own copy is not changed.
  environment.emplace("PATH", "/usr/bin:/bin");
  return zelk_testing::run_process(probe_suite(arguments, environment, working_directory, program));
}

// ---- Fixture -----------------------------------------------------------------

class SuiteProbeTest : public ::testing::Test {
 protected:
  // scratch_ is a member and so is built before this body runs, which lets both directories be
  // created inside it. TMPDIR and the record directory handed out by run() therefore exist before
  // the first launch.
  SuiteProbeTest() {
    std::filesystem::create_directory(records());
    std::filesystem::create_directory(tmp());
  }

  std::filesystem::path records() const { return scratch_.path() / "records"; }
  std::filesystem::path tmp() const { return scratch_.path() / "tmp"; }

  // Runs the probe build with a scrubbed environment that records every launch.
  ProcessResult run(std::vector<std::string> arguments, Environment environment = {}) {
    // emplace leaves a value already given by the test alone, so a case can override one of these
    // variables, but it cannot unset TMPDIR through here. A test that needs TMPDIR absent has to
    // call run_suite_program itself.
    environment.emplace("ZELK_PROBE_RECORD_DIR", records().string());
    environment.emplace("TMPDIR", tmp().string());
    // Two threads are the default, so scenarios may be scheduled side by side unless a test asks
    // for one thread.
    if (environment.count("ZELK_TEST_THREADS") == 0) {
      environment.emplace("ZELK_TEST_THREADS", "2");
    }
    return run_suite_program(ZELK_PROBE_SUITE, arguments, std::move(environment), scratch_.path());
  }

  // With --exact the name must match in full. Without it a name is a substring filter, as when
  // "multicast" selects two scenarios, and the launch counts checked by the callers would no
  // longer be those of one scenario.
  ProcessResult run_scenario(const std::string& name, Environment environment = {}) {
    return run({"--exact", name}, std::move(environment));
  }

  // Reads whatever the record directory holds at the moment of the call. Records pile up over
  // several runs in one test, so loops that count launches empty and recreate the directory before
  // each run.
  std::vector<ProbeLaunch> launches() const { return read_probe_launches(records()); }

  // Where the GEMM scenario of the suite process `pid` puts its profile.
  std::string profile_path(int pid) const {
    // The pid is that of the suite, not of the runner, and is known only from the finished
    // ProcessResult. Expected paths and settings can therefore be worked out only after the run,
    // and two runs with different pids have different paths.
    return fmt::format("{}/zelk-stack-gemm-profile-{}.capnp", tmp().string(), pid);
  }

  ScratchDirectory scratch_;
};

// Walks the whole scenario table, runs each scenario in its own suite process and compares the
// recorded launches with the table by position. A launch that is missing, added or out of order
// fails, as does one setting more or less.
TEST_F(SuiteProbeTest, EveryScenarioHandsItsRunnerExactlyItsSettings) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    // Without a fresh directory the launches of the previous scenario would be counted with this
    // one's and shift the comparison by index.
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    const ProcessResult result =
        run_scenario(scenario.name, {{"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto recorded = launches();
    // This has to be an ASSERT: the loop below uses one index for both lists and would read past
    // the end of the table's launches if more were recorded.
    ASSERT_EQ(recorded.size(), scenario.launches.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_EQ(recorded[i].runner, scenario.launches[i].runner);
      // The expected argv has a single element, the runner's full path. A runner gets no
      // command-line arguments; its settings travel in the environment.
      EXPECT_EQ(recorded[i].argv,
                std::vector<std::string>{std::string(ZELK_PROBE_RUNNER_DIR) + "/" + scenario.launches[i].runner});
      EXPECT_EQ(recorded[i].cwd, scratch_.path().string());
      // The profile path contains the suite's pid, so the table cannot hold it and it is filled in
      // here, after the run.
      EXPECT_EQ(recorded[i].zelk_settings(), scenario.launches[i].settings_with_profile(profile_path(result.pid)));
    }
  }
}

// Checks the one launch of this scenario against the table, then the fate of its profile. The
// settings are compared as an ordered list, so the same settings in another order would fail.
TEST_F(SuiteProbeTest, GemmScenarioSetsItsThreeSettingsInOrder) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  const ProcessResult result = run_scenario("blocked_gemm_with_cycle_profile_works",
                                            {{"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  const auto recorded = launches();
  ASSERT_EQ(recorded.size(), 1U);
  const zelk_testing::ScenarioLaunch& expected =
      zelk_testing::scenario("blocked_gemm_with_cycle_profile_works").launches.at(0);
  EXPECT_EQ(recorded[0].runner, expected.runner);
  // The path is computed once and used twice: as the value the runner must have been given and as
  // the file that must be gone after the scenario has passed.
  const std::string path = profile_path(result.pid);
  EXPECT_EQ(recorded[0].zelk_settings(), expected.settings_with_profile(path));
  EXPECT_FALSE(std::filesystem::exists(path)) << "a passing profile is removed";
}

// The directory part of the profile path is taken from TMPDIR, and a trailing slash is not
// doubled: the last two cases, with and without the slash, expect the same path. With TMPDIR unset
// the directory is /tmp.
TEST_F(SuiteProbeTest, GemmProfilePathFollowsTmpdir) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  struct Case {
    std::optional<std::string> tmpdir;
    std::string directory_prefix;  // what comes before the file name
  };
  const Case cases[] = {
      {std::nullopt, "/tmp/"},
      {"", ""},
      {tmp().string(), tmp().string() + "/"},
      {tmp().string() + "/", tmp().string() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    // The environment is built by hand and passed to run_suite_program, because run() would add a
    // TMPDIR to the case that must have none. The record directory must then be set here too, or
    // there would be no launches to read.
    Environment environment = {{"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()},
                               {"ZELK_PROBE_RECORD_DIR", records().string()},
                               {"ZELK_TEST_THREADS", "1"}};
    if (c.tmpdir) {
      environment["TMPDIR"] = *c.tmpdir;
    }
    const ProcessResult result = run_suite_program(
        ZELK_PROBE_SUITE, {"--exact", "blocked_gemm_with_cycle_profile_works"}, environment, scratch_.path());
    EXPECT_EQ(result.exit_code, 0) << result.out;
    const auto recorded = read_probe_launches(records());
    ASSERT_EQ(recorded.size(), 1U);
    // The expected value is prefix plus file name with nothing put between them, so each case
    // spells out its own separator.
    EXPECT_EQ(recorded[0].variable("ZELK_PROFILE_OUTPUT"),
              fmt::format("{}zelk-stack-gemm-profile-{}.capnp", c.directory_prefix, result.pid));
  }
}

// The suite reads the ZELK_TEST_ names and passes them on under the names without TEST_, but only
// to two runners. The other runners must see the runner-side variables just as the suite inherited
// them, whatever the suite-side ones say.
TEST_F(SuiteProbeTest, JitterSettingsReachOnlyTheHostExchangeAndGemmRunners) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  struct Case {
    std::string description;
    Environment environment;
    Settings forwarded;                         // appended for host exchange and GEMM runners
    std::optional<std::string> inherited_seed;  // ZELK_HOST_WRITE_JITTER_SEED every other runner sees
  };
  // In the last case the suite inherits seed 5 and is told seed 9: the host exchange and GEMM
  // runners must see 9 and the others still 5. In the case before it nothing is forwarded, so all
  // of them see 5. The bytes that are not UTF-8 must arrive unchanged, so values may not be
  // converted on the way.
  const Case cases[] = {
      {"absent", {}, {}, std::nullopt},
      {"both",
       {{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "25"}, {"ZELK_TEST_HOST_WRITE_JITTER_SEED", "7"}},
       {{"ZELK_HOST_WRITE_JITTER_MAX_US", "25"}, {"ZELK_HOST_WRITE_JITTER_SEED", "7"}},
       std::nullopt},
      {"empty maximum",
       {{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", ""}},
       {{"ZELK_HOST_WRITE_JITTER_MAX_US", ""}},
       std::nullopt},
      {"only the seed",
       {{"ZELK_TEST_HOST_WRITE_JITTER_SEED", "42"}},
       {{"ZELK_HOST_WRITE_JITTER_SEED", "42"}},
       std::nullopt},
      {"bytes that are not UTF-8",
       {{"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "\xff\xc3\x28"}},
       {{"ZELK_HOST_WRITE_JITTER_MAX_US", "\xff\xc3\x28"}},
       std::nullopt},
      {"runner-side seed inherited, suite-side absent", {{"ZELK_HOST_WRITE_JITTER_SEED", "5"}}, {}, "5"},
      {"runner-side seed inherited, suite-side present",
       {{"ZELK_HOST_WRITE_JITTER_SEED", "5"}, {"ZELK_TEST_HOST_WRITE_JITTER_SEED", "9"}},
       {{"ZELK_HOST_WRITE_JITTER_SEED", "9"}},
       "5"},
  };
  // One scenario per runner.
  const std::vector<std::string> scenarios = {
      "local_h2d_and_d2h_round_trip_works", "blocked_gemm_with_cycle_profile_works", "direct_multicast_works",
      "randomized_static_d2d_graphs_work", "flash_attention_matches_host_softmax_across_encoder_shapes"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    Environment environment = c.environment;
    environment["ZELK_PROBE_PROFILE"] = (scratch_.path() / "good.capnp").string();
    // One thread, set before run() would fill in its default of two.
    environment["ZELK_TEST_THREADS"] = "1";
    std::vector<std::string> arguments = {"--exact"};
    arguments.insert(arguments.end(), scenarios.begin(), scenarios.end());
    const ProcessResult result = run(arguments, environment);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    // The randomized scenario is launched several times, so this loop checks launches rather than
    // scenarios, and every launch has to satisfy the rules for its runner.
    for (const ProbeLaunch& launch : launches()) {
      SCOPED_TRACE(launch.runner);
      // The suite-side variables reach every runner by inheritance, unchanged.
      for (const char* suite_side : {"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "ZELK_TEST_HOST_WRITE_JITTER_SEED"}) {
        auto given = c.environment.find(suite_side);
        EXPECT_EQ(launch.variable(suite_side),
                  given == c.environment.end() ? std::nullopt : std::optional<std::string>(given->second));
      }
      // Keeps only the jitter settings and keeps their order, so that the comparison below does
      // not depend on the scenario's own settings.
      Settings runner_side;
      for (const auto& setting : launch.zelk_settings()) {
        if (setting.first.starts_with("ZELK_HOST_WRITE_JITTER_")) {
          runner_side.push_back(setting);
        }
      }
      const bool forwards = launch.runner == "zelk-host-e2e" || launch.runner == "zelk-gemm-e2e";
      if (forwards) {
        Settings expected = c.forwarded;
        // An inherited seed shows up here only when nothing is forwarded. In the last case, with 5
        // inherited and 9 forwarded, the expected list stays at the single seed 9: the forwarded
        // value replaces the inherited one and does not appear beside it.
        if (c.inherited_seed && expected.empty()) {
          expected = {{"ZELK_HOST_WRITE_JITTER_SEED", *c.inherited_seed}};
        }
        EXPECT_EQ(runner_side, expected);
        // Forwarded settings come after the scenario's own.
        const Settings all = launch.zelk_settings();
        // Compares the tail of the full list with the forwarded settings. With two forwarded, the
        // last two entries must be the maximum and then the seed, in that order.
        if (!c.forwarded.empty()) {
          EXPECT_EQ(Settings(all.end() - static_cast<std::ptrdiff_t>(c.forwarded.size()), all.end()), c.forwarded);
        }
      } else {
        EXPECT_EQ(launch.variable("ZELK_HOST_WRITE_JITTER_SEED"), c.inherited_seed);
        // No case sets the runner-side maximum directly, so a value here could only have been
        // forwarded to a runner that must not get it.
        EXPECT_EQ(launch.variable("ZELK_HOST_WRITE_JITTER_MAX_US"), std::nullopt);
      }
    }
  }
}

// One scenario is run with each way of ending. All of them count as a failure with exit status 1,
// whatever status or signal the runner ended with; the difference shows only in the message.
TEST_F(SuiteProbeTest, VerdictMessagesTellHowTheRunnerEnded) {
  struct Case {
    std::string action;
    std::string ending;
  };
  // A core_pattern that starts with '|' makes the kernel pipe the core to a program instead of
  // writing a file, and the message is then expected without "(core dumped)". If the file cannot
  // be read, text stays empty and the result is false as well.
  const bool writes_cores = [] {
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string text;
    std::getline(pattern, text);
    return !text.empty() && text[0] != '|';
  }();
  const Case cases[] = {
      {"exit:1", "exit status: 1"},
      {"exit:255", "exit status: 255"},
      {"signal:9", "signal: 9 (SIGKILL)"},
      {"core:11", writes_cores ? "signal: 11 (SIGSEGV) (core dumped)" : "signal: 11 (SIGSEGV)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const ProcessResult result = run_scenario("remote_tile_h2d_and_d2h_work", {{"ZELK_PROBE_ACTION", c.action}});
    EXPECT_EQ(result.exit_code, 1);
    // The newline at the end of the search text matters. Without it "signal: 11 (SIGSEGV)" would
    // also be found in a message that goes on with "(core dumped)", and "exit status: 1" in one
    // that says 137.
    EXPECT_NE(result.out.find("hardware capability \"remote-tile H2D and D2H\" failed with " + c.ending + "\n"),
              std::string::npos)
        << result.out;
  }
}

// Runs the whole suite once with every probe failing, instead of one suite for each scenario, then
// looks for each label in the joint output. The action names no runner and no condition, so it
// applies to all launches.
TEST_F(SuiteProbeTest, EveryScenarioNamesItsLabelWhenItsRunnerFails) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  const ProcessResult result =
      run({}, {{"ZELK_PROBE_ACTION", "exit:1"}, {"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  for (const Scenario& scenario : scenarios()) {
    EXPECT_NE(result.out.find("hardware capability \"" + scenario.label + "\" failed with exit status: 1\n"),
              std::string::npos)
        << scenario.name;
  }
  EXPECT_NE(result.out.find("0 passed; 20 failed"), std::string::npos) << result.out;
  // The first failure ends a multi-run scenario: one launch each for the two
  // randomized scenarios, one for every other.
  EXPECT_EQ(launches().size(), 20U);
}

// The condition in `when` makes only the second launch of a scenario fail. The message must name
// that launch and not the first, and the third must not happen.
TEST_F(SuiteProbeTest, AFailingLaterRunNamesItsSeedAndStopsTheScenario) {
  struct Case {
    std::string scenario;
    std::string when;
    std::string label;
  };
  // The condition gives the seed in decimal and the label gives the same number in hexadecimal:
  // 7640891576956012809 is 0x6a09e667f3bcc909. The second scenario's launch is picked by its byte
  // count, and its label carries seed, bytes and tiles.
  const Case cases[] = {
      {"randomized_static_d2d_graphs_work", "ZELK_RANDOM_SEED=7640891576956012809",
       "randomized exchange graph seed 0x6a09e667f3bcc909"},
      {"randomized_multi_tile_host_round_trips_work", "ZELK_HOST_TEST_BYTES=1024",
       "randomized host round trip seed=0x13198a2e03707344 bytes=1024 tiles=11,19,108,451,536,647,846,958"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    const ProcessResult result =
        run_scenario(c.scenario, {{"ZELK_PROBE_ACTION", "exit:1"}, {"ZELK_PROBE_ACTION_WHEN", c.when}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("hardware capability \"" + c.label + "\" failed with exit status: 1\n"),
              std::string::npos)
        << result.out;
    // Two launches prove both halves: a first one that passed, since otherwise there would be one,
    // and no third after the failure.
    EXPECT_EQ(launches().size(), 2U) << "the third run must not be launched";
  }
}

TEST_F(SuiteProbeTest, NoTwoRunnersAreEverAliveAtOnce) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  // Each probe holds a non-blocking lock while alive and exits 97 when it is
  // already held; the graph runner also fails, so later scenarios must still
  // take the device lock after failed ones.
  const ProcessResult result =
      run({"--test-threads", "8"}, {{"ZELK_PROBE_LOCK_FILE", (scratch_.path() / "overlap.lock").string()},
                                    {"ZELK_PROBE_SLEEP_MS", "15"},
                                    {"ZELK_PROBE_ACTION", "exit:1"},
                                    {"ZELK_PROBE_ACTION_RUNNER", "zelk-hardware-e2e"},
                                    {"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
  // The lock check alone would also hold if the suite stopped early, so the counts matter. All 20
  // scenarios have to be reported, 14 passed and 6 failed, and the failures must come from the
  // graph runner.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.find("exit status: 97"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("14 passed; 6 failed"), std::string::npos) << result.out;
  // Eighteen scenarios launch once and the two randomized ones three times, so 18 + 6 = 24. The
  // full count shows that the failing runner cut no multi-run scenario short.
  EXPECT_EQ(launches().size(), 24U);
}

// ---- The GEMM profile ------------------------------------------------------------

const std::string KIND_MESSAGE_PREFIX =
    "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n";

TEST_F(SuiteProbeTest, EachFailedProfileCheckEndsTheScenarioWithItsMessageAndKeepsTheFile) {
  using K = profile_capnp::StepKind;
  // Starts from a complete card and empties just tile 700. Every kind is still present on the
  // other 1471 tiles, so only the check that each tile has samples can fail.
  std::vector<TileSpec> empty_tile = card_with_kinds(1472, ALL_KINDS);
  empty_tile[700].kinds.clear();
  struct Case {
    std::string description;
    std::uint64_t clock_hz;
    std::vector<TileSpec> tiles;
    std::string message;  // empty: passes
  };
  // Cases with two faults pin the order of the checks, since the first failure ends the scenario.
  // The 1473-tile profile also has clock 0 and no samples, yet must report the tile count; the one
  // lacking both exchange and idle must report exchange. Moving a check in the suite changes which
  // message is expected here.
  const Case cases[] = {
      {"1471 tiles", 1, card_with_kinds(1471, ALL_KINDS),
       "assertion `left == right` failed\n  left: 1471\n right: 1472"},
      {"1473 tiles", 0, card_with_kinds(1473, {}), "assertion `left == right` failed\n  left: 1473\n right: 1472"},
      {"clock 0", 0, card_with_kinds(1472, ALL_KINDS), "assertion failed: profile.clock_hz > 0"},
      {"one empty tile", 1, empty_tile, "assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())"},
      {"no exchange and no idle", 1, card_with_kinds(1472, {K::COMPUTE, K::SYNCHRONIZATION}),
       KIND_MESSAGE_PREFIX +
           "                    sample.step.kind == zelk_package::ProfileStepKind::Exchange)\n        })"},
      {"no compute", 1, card_with_kinds(1472, {K::EXCHANGE, K::SYNCHRONIZATION, K::IDLE}),
       KIND_MESSAGE_PREFIX +
           "                    sample.step.kind == zelk_package::ProfileStepKind::Compute)\n        })"},
      {"no synchronization", 1, card_with_kinds(1472, {K::EXCHANGE, K::COMPUTE, K::IDLE}),
       KIND_MESSAGE_PREFIX + "                    sample.step.kind ==\n                        "
                             "zelk_package::ProfileStepKind::Synchronization)\n        })"},
      {"no idle", 1, card_with_kinds(1472, {K::EXCHANGE, K::COMPUTE, K::SYNCHRONIZATION}),
       KIND_MESSAGE_PREFIX +
           "                    sample.step.kind == zelk_package::ProfileStepKind::Idle)\n        })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto source = scratch_.path() / "profile.capnp";
    // The source file is overwritten for each case, while the file the scenario judges lies at a
    // path made from that suite's pid.
    write_profile(source, c.clock_hz, c.tiles);
    const ProcessResult result =
        run_scenario("blocked_gemm_with_cycle_profile_works", {{"ZELK_PROBE_PROFILE", source.string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find(c.message + "\n"), std::string::npos) << result.out;
    EXPECT_TRUE(std::filesystem::exists(profile_path(result.pid))) << "a failing profile stays for inspection";
  }
}

// The kinds must be present somewhere on the card, not on every tile. Here 1469 tiles only
// compute, and the first, one in the middle and the last, index 1471, each hold one of the other
// kinds. Every tile still has a sample, and clock 1 is the smallest value above zero, so all
// checks pass.
TEST_F(SuiteProbeTest, KindsSpreadOverFourTilesPass) {
  using K = profile_capnp::StepKind;
  std::vector<TileSpec> tiles = card_with_kinds(1472, {K::COMPUTE});
  tiles[0].kinds = {K::EXCHANGE};
  tiles[500].kinds = {K::SYNCHRONIZATION};
  tiles[1471].kinds = {K::IDLE};
  write_profile(scratch_.path() / "spread.capnp", 1, tiles);
  const ProcessResult result = run_scenario("blocked_gemm_with_cycle_profile_works",
                                            {{"ZELK_PROBE_PROFILE", (scratch_.path() / "spread.capnp").string()}});
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

TEST_F(SuiteProbeTest, RunnerThatWritesNoProfileFailsEvenOverAStaleFile) {
  // An earlier runner of the same suite process plants a valid profile where
  // the GEMM scenario will look; the GEMM probe then exits 0 without writing.
  write_profile(scratch_.path() / "stale.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  // A single thread makes the two scenarios run one after the other in one process. Both are
  // needed: the planted path contains the suite's pid, so a file left by another suite process
  // would never be looked at. The expected "No such file" shows that the planted profile was not
  // read, although its contents would pass.
  const ProcessResult result =
      run({"--exact", "--test-threads", "1", "all_tile_permutation_works", "blocked_gemm_with_cycle_profile_works"},
          {{"ZELK_PROBE_PLANT_STALE_PROFILE", (scratch_.path() / "stale.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("unexpected error: No such file or directory (os error 2)\n"), std::string::npos)
      << result.out;
}

// Opening a FIFO for reading normally blocks until something opens it for writing, so a suite that
// simply opened the path could wait for ever. The file type has to be noticed and reported
// instead.
TEST_F(SuiteProbeTest, AFifoAtTheProfilePathFailsInsteadOfHanging) {
  const ProcessResult result =
      run_scenario("blocked_gemm_with_cycle_profile_works", {{"ZELK_PROBE_PROFILE_FIFO", "1"}});
  EXPECT_EQ(result.exit_code, 1);
  // Only the start of the error and the word FIFO are pinned, so the wording between them can
  // change without breaking this test.
  EXPECT_NE(result.out.find("unexpected error: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("FIFO"), std::string::npos) << result.out;
}

// A file of zero bytes exists and opens, so the failure comes from decoding it and not from
// finding it. Only the opening "Capnp(" is checked, and the text inside the brackets is left free.
TEST_F(SuiteProbeTest, AnUnreadableProfileGivesThePackageErrorDiagnostic) {
  std::ofstream(scratch_.path() / "empty.capnp").close();
  const ProcessResult result = run_scenario("blocked_gemm_with_cycle_profile_works",
                                            {{"ZELK_PROBE_PROFILE", (scratch_.path() / "empty.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("unexpected error: Capnp("), std::string::npos) << result.out;
}

TEST_F(SuiteProbeTest, OnlyAProfileThisRunsRunnerCanHaveWrittenIsJudged) {
  const auto good = scratch_.path() / "good.capnp";
  // The contents are valid and would pass, and each case below uses this file. A rejection can
  // therefore only come from how the file got to the profile path, its age or its owner.
  write_profile(good, 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  struct Case {
    std::string description;
    Environment environment;
    std::string reason;  // after "unexpected error: profile <path>: "
  };
  std::vector<Case> cases = {
      {"a symbolic link", {{"ZELK_PROBE_PROFILE_SYMLINK", good.string()}}, "reached through a symbolic link"},
      {"an older file",
       {{"ZELK_PROBE_PROFILE", good.string()}, {"ZELK_PROBE_PROFILE_MTIME", "946684800"}},
       "last modified before its runner was launched"},
  };
  // Giving a file to another user needs privilege on Linux, so this case is added only when the
  // test runs as root. That is also why its message can name uid 0 as the suite's user.
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     {{"ZELK_PROBE_PROFILE", good.string()}, {"ZELK_PROBE_PROFILE_OWNER", "65534"}},
                     "owned by uid 65534, not by this suite's user (uid 0)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const ProcessResult result = run_scenario("blocked_gemm_with_cycle_profile_works", c.environment);
    EXPECT_EQ(result.exit_code, 1);
    // The message contains the full path with the suite's pid, so it can be put together only
    // after the run.
    const std::string path = fmt::format("{}/zelk-stack-gemm-profile-{}.capnp", tmp().string(), result.pid);
    EXPECT_NE(result.out.find(fmt::format("unexpected error: profile {}: {}\n", path, c.reason)), std::string::npos)
        << result.out;
  }
}

// A runner that cannot be started is the host's fault, not the card's: every
// scenario is an error (exit 3), with its launch message.
// The lab's cycle budget: the same profile passes; one whose kinds grew past
// the limit, or that lost a tile of the baseline, fails, naming each and the
// baseline, and keeps the profile for `zelk-profile diff`; a baseline that
// cannot be read is an error.
TEST_F(SuiteProbeTest, TheGemmProfileIsGatedOnTheLabsBaseline) {
  const std::filesystem::path base = scratch_.path() / "base.capnp";
  const std::filesystem::path same = scratch_.path() / "same.capnp";
  const std::filesystem::path slower = scratch_.path() / "slower.capnp";
  // The last argument is the cycle figure behind the totals expected below. With 1472 tiles, 5
  // gives 7360 cycles for each kind and 6 gives 8832, which is 1472 more, or 20 % over the
  // baseline.
  write_profile(base, 1'000'000'000, card_with_kinds(1472, ALL_KINDS), 5);
  write_profile(same, 1'000'000'000, card_with_kinds(1472, ALL_KINDS), 5);
  write_profile(slower, 1'000'000'000, card_with_kinds(1472, ALL_KINDS), 6);
  // One tile more than the card: the profile lost it, and every kind shrank.
  const std::filesystem::path wider = scratch_.path() / "wider.capnp";
  // At 5 cycles a tile, 1473 tiles make 7365 cycles a kind, and the profile has 7360. No kind has
  // grown, so the lost tile alone must fail the scenario. Tiles are numbered from 0, so the extra
  // one is tile 1472.
  write_profile(wider, 1'000'000'000, card_with_kinds(1473, ALL_KINDS), 5);
  // All four kinds are listed in one message, in this order, so the gate must gather every excess
  // before it fails rather than stop at the first. The limit of 1 % is what applies when
  // ZELK_TEST_GEMM_MAX_INCREASE is not set.
  const std::string grown = fmt::format(
      "cycle budget exceeded: exchange 8832 cycles vs 7360 in the baseline (+20.0 %, limit 1 %); compute 8832 "
      "cycles vs 7360 in the baseline (+20.0 %, limit 1 %); synchronization 8832 cycles vs 7360 in the baseline "
      "(+20.0 %, limit 1 %); idle 8832 cycles vs 7360 in the baseline (+20.0 %, limit 1 %); baseline: {}\n",
      base.string());
  struct Case {
    std::string description;
    std::filesystem::path written;
    Environment environment;
    int exit_code;
    std::string message;  // in the output; empty: none
    bool profile_kept;
  };
  // The slower profile passes without a baseline and again with a limit of 25, because 20 is below
  // it; only the default limit turns it into a failure. A baseline that cannot be read is an error
  // with status 3, not a failed verdict with status 1.
  const Case cases[] = {
      {"no baseline", slower, {}, 0, "", false},
      {"the same cycles", same, {{"ZELK_TEST_GEMM_BASELINE", base.string()}}, 0, "", false},
      {"grown past the limit", slower, {{"ZELK_TEST_GEMM_BASELINE", base.string()}}, 1, grown, true},
      {"a tile of the baseline lost",
       same,
       {{"ZELK_TEST_GEMM_BASELINE", wider.string()}},
       1,
       fmt::format("tiles differ from the baseline: 1472 tiles vs 1473 in the baseline, 1 tile only in the baseline "
                   "(1472); baseline: {}\n",
                   wider.string()),
       true},
      {"grown within a wider limit",
       slower,
       {{"ZELK_TEST_GEMM_BASELINE", base.string()}, {"ZELK_TEST_GEMM_MAX_INCREASE", "25"}},
       0,
       "",
       false},
      {"a baseline that cannot be read",
       same,
       {{"ZELK_TEST_GEMM_BASELINE", (scratch_.path() / "missing.capnp").string()}},
       3,
       fmt::format("unexpected error: baseline {}: cannot read: No such file or directory (os error 2)\n",
                   (scratch_.path() / "missing.capnp").string()),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Environment environment = c.environment;
    environment["ZELK_PROBE_PROFILE"] = c.written.string();
    const ProcessResult result = run_scenario("blocked_gemm_with_cycle_profile_works", environment);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    if (!c.message.empty()) {
      EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
    }
    // In every case the file is kept exactly when the exit status is not 0, which covers the
    // unreadable baseline as well as the exceeded budget.
    EXPECT_EQ(std::filesystem::exists(profile_path(result.pid)), c.profile_kept);
  }
  // A malformed limit is a usage error with status 2, reported on stderr, even though no baseline
  // is set here. The percent sign is what makes "1%" invalid; the value is a bare number.
  const ProcessResult bad =
      run_scenario("blocked_gemm_with_cycle_profile_works", {{"ZELK_TEST_GEMM_MAX_INCREASE", "1%"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(
      bad.err.starts_with("error: invalid ZELK_TEST_GEMM_MAX_INCREASE value '1%': expected a percentage from 0 "
                          "to 999999, such as 1 or 2.5 (at most 3 digits after the point)\n"))
      << bad.err;
}

// Uses the build whose runners do not exist, and no fixture, since there will be no launches to
// record. Launch failures are counted as errors apart from "failed", and all 20 must be counted,
// so one failed launch may not end the suite.
TEST(SuiteWithoutRunners, EveryScenarioIsAnErrorWithItsLaunchMessageAndTheNextStillRuns) {
  ScratchDirectory scratch;
  const ProcessResult result = run_suite_program(ZELK_NO_RUNNER_SUITE, {"--test-threads", "3"},
                                                 {{"TMPDIR", scratch.path().string()}}, scratch.path());
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(
      result.out.find("test result: FAILED. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; 20 errors;"),
      std::string::npos)
      << result.out;
  for (const Scenario& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    EXPECT_NE(result.out.find(scenario.launch_message + ": No such file or directory (os error 2)\n"),
              std::string::npos);
    // The phrase "hardware capability" opens the verdict messages about the card, and a runner
    // that never started says nothing about the card.
    EXPECT_EQ(result.out.find("hardware capability"), std::string::npos) << "no verdict without a runner";
  }
}

// ---- Selection, listing and exit statuses ------------------------------------------

TEST_F(SuiteProbeTest, ListShowsTheRegistryInByteOrder) {
  const ProcessResult result = run({"--list"});
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::string> names;
  for (const Scenario& scenario : scenarios()) {
    names.push_back(scenario.name);
  }
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const auto& name : names) {
    expected += name + ": test\n";
  }
  expected += "\n20 tests, 0 benchmarks\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_TRUE(launches().empty()) << "listing launches nothing";
}

// Several filters are joined by "or", and --skip then takes names away from the result. Selecting
// nothing is still a success with exit status 0.
TEST_F(SuiteProbeTest, FiltersSelectWhatRuns) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t launches;
    std::string result_line;
  };
  // The launch count can exceed the number passed: "randomized" and "permutation" select three
  // scenarios, two with three launches and one with a single launch, which makes 7. In each line
  // passed and filtered out add up to 20, so a new scenario changes these numbers.
  const Case cases[] = {
      {{"multicast"}, 2, "2 passed; 0 failed; 0 ignored; 0 measured; 18 filtered out"},
      {{"--exact", "multicast"}, 0, "0 passed; 0 failed; 0 ignored; 0 measured; 20 filtered out"},
      {{"--exact", "direct_multicast_works"}, 1, "1 passed; 0 failed; 0 ignored; 0 measured; 19 filtered out"},
      {{"multicast", "--skip", "direct"}, 1, "1 passed; 0 failed; 0 ignored; 0 measured; 19 filtered out"},
      {{"randomized", "permutation"}, 7, "3 passed; 0 failed; 0 ignored; 0 measured; 17 filtered out"},
      {{"--ignored"}, 0, "0 passed; 0 failed; 0 ignored; 0 measured; 20 filtered out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    const ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(launches().size(), c.launches);
    EXPECT_NE(result.out.find("test result: ok. " + c.result_line), std::string::npos) << result.out;
  }
}

// Bad arguments must be found before anything is launched. The record directory is not emptied
// between the cases, so a launch in one of them would also fail those after it.
TEST_F(SuiteProbeTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--no-such-option"}, {"--test-threads", "0"}, {"--format", "xml"}}) {
    const ProcessResult result = run(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments.front();
    EXPECT_FALSE(result.err.empty());
    EXPECT_TRUE(launches().empty());
  }
}

// The graph runner is made to fail so that the report contains failure text and not just passed
// scenarios.
TEST_F(SuiteProbeTest, JunitReportIsWellFormedXml) {
  const auto report = scratch_.path() / "report.xml";
  const ProcessResult result =
      run({"--junit-xml", report.string()},
          {{"ZELK_PROBE_ACTION", "exit:3"}, {"ZELK_PROBE_ACTION_RUNNER", "zelk-hardware-e2e"}});
  EXPECT_EQ(result.exit_code, 1);
  // With --noout the tool parses the report and prints no document, so its exit status tells
  // whether the XML is well formed. It is not checked against a schema.
  const ProcessResult lint =
      zelk_testing::run_process({.program = ZELK_XMLLINT, .arguments = {"--noout", report.string()}});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  const std::string xml = zelk_testing::read_file(report);
  EXPECT_NE(xml.find("name=\"hardware_e2e\""), std::string::npos);
  // The label is searched without the quotation marks that surround it in the message, because XML
  // may write those in escaped form.
  EXPECT_NE(xml.find("all-tile reduction graph"), std::string::npos);
}

}  // namespace
}  // namespace zelk_runtime::testing
