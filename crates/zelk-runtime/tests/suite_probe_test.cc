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

#include "probe/probe_record.h"
#include "profile.capnp.h"
#include "zelk/testing/child_process.h"

namespace zelk_runtime::testing {

using zelk_testing::run_program;
using zelk_testing::ScratchDirectory;
using zelk_testing::SuiteRun;
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;
using Environment = std::map<std::string, std::string>;

const std::string HOST_TILES_86 =
    "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,644,"
    "734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,1195,1196,"
    "1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,436,434,432,"
    "430,428,426,424,422,420,418,416,414";

struct Launched {
  std::string runner;
  Settings settings;
};

struct ScenarioCase {
  std::string name;
  std::vector<Launched> launches;
};

// What every scenario hands its runner(s), with no jitter variables around.
// The GEMM scenario's profile path is checked separately.
const std::vector<ScenarioCase> SCENARIOS = {
    {"initialized_local_tile_d2h_works", {{"zelk-host-e2e", {{"ZELK_HOST_TEST_D2H_ONLY", "1"}}}}},
    {"local_h2d_and_d2h_round_trip_works", {{"zelk-host-e2e", {}}}},
    {"initialized_d2d_relay_and_d2h_work",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}}}}},
    {"large_h2d_timed_relay_and_d2h_composition_works",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_BYTES", "2048"}}}}},
    {"h2d_compute_d2d_compute_d2h_works",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_BYTES", "4"}}}}},
    {"compiler_segmented_allocation_executes_on_hardware",
     {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "compiler-segmented-add"}}}}},
    {"remote_tile_h2d_and_d2h_work",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILE", "1471"}, {"ZELK_HOST_TEST_BYTES", "8192"}}}}},
    {"high_address_large_h2d_and_d2h_work",
     {{"zelk-host-e2e",
       {{"ZELK_HOST_TEST_TILE", "100"}, {"ZELK_HOST_TEST_BYTES", "65536"}, {"ZELK_HOST_TEST_ADDRESS", "0x60000"}}}}},
    {"initialized_remote_tile_d2h_works",
     {{"zelk-host-e2e",
       {{"ZELK_HOST_TEST_REMOTE_D2H", "1"}, {"ZELK_HOST_TEST_TILE", "1471"}, {"ZELK_HOST_TEST_BYTES", "8192"}}}}},
    {"distinct_sources_can_write_disjoint_host_ranges",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILES", "1471,274"}, {"ZELK_HOST_TEST_BYTES", "64"}}}}},
    {"host_routes_cover_every_endpoint_field",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILES", HOST_TILES_86}, {"ZELK_HOST_TEST_BYTES", "64"}}}}},
    {"randomized_multi_tile_host_round_trips_work",
     {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILES", "34,71,144,956,1104,1157,1243,1300"}, {"ZELK_HOST_TEST_BYTES", "4"}}},
      {"zelk-host-e2e", {{"ZELK_HOST_TEST_TILES", "11,19,108,451,536,647,846,958"}, {"ZELK_HOST_TEST_BYTES", "1024"}}},
      {"zelk-host-e2e",
       {{"ZELK_HOST_TEST_TILES", "19,82,416,602,829,893,1065,1187"}, {"ZELK_HOST_TEST_BYTES", "8192"}}}}},
    {"all_tile_reduction_works", {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "reduction"}}}}},
    {"sparse_compute_to_dense_exchange_works", {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "reduction-permutation"}}}}},
    {"all_tile_permutation_works", {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "permutation"}}}}},
    {"direct_multicast_works", {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "fanout"}}}}},
    {"multicast_receiver_can_send_in_same_phase", {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "multicast"}}}}},
    {"randomized_static_d2d_graphs_work",
     {{"zelk-randomized-e2e", {{"ZELK_RANDOM_SEED", std::to_string(0x5a454c4b2d535441ULL)}}},
      {"zelk-randomized-e2e", {{"ZELK_RANDOM_SEED", "7640891576956012809"}}},
      {"zelk-randomized-e2e", {{"ZELK_RANDOM_SEED", "13503953896175478587"}}}}},
    {"flash_attention_matches_host_softmax_across_encoder_shapes", {{"zelk-attention-f16-e2e", {}}}},
};

// How each scenario's runner failing with exit status 1 reads.
const std::map<std::string, std::string> VERDICT_LABELS = {
    {"initialized_local_tile_d2h_works", "initialized tile D2H"},
    {"local_h2d_and_d2h_round_trip_works", "local H2D and D2H"},
    {"initialized_d2d_relay_and_d2h_work", "initialized D2D relay and D2H"},
    {"large_h2d_timed_relay_and_d2h_composition_works", "large H2D, timed D2D relay, and D2H composition"},
    {"h2d_compute_d2d_compute_d2h_works", "H2D, compute, D2D, compute, and D2H composition"},
    {"compiler_segmented_allocation_executes_on_hardware", "compiler-generated add spanning segmented SRAM arenas"},
    {"remote_tile_h2d_and_d2h_work", "remote-tile H2D and D2H"},
    {"high_address_large_h2d_and_d2h_work", "64-KiB high-address H2D and D2H"},
    {"initialized_remote_tile_d2h_works", "remote-tile initialized D2H"},
    {"distinct_sources_can_write_disjoint_host_ranges", "distinct multi-source D2H"},
    {"host_routes_cover_every_endpoint_field", "host routes spanning every endpoint field"},
    {"randomized_multi_tile_host_round_trips_work",
     "randomized host round trip seed=0x243f6a8885a308d3 bytes=4 tiles=34,71,144,956,1104,1157,1243,1300"},
    {"all_tile_reduction_works", "all-tile reduction graph"},
    {"sparse_compute_to_dense_exchange_works", "sparse compute followed by an all-tile exchange"},
    {"all_tile_permutation_works", "all-tile permutation graph"},
    {"direct_multicast_works", "single-source multicast graph"},
    {"multicast_receiver_can_send_in_same_phase", "multicast graph with a receiver that sends in the same phase"},
    {"randomized_static_d2d_graphs_work", "randomized exchange graph seed 0x5a454c4b2d535441"},
    {"blocked_gemm_with_cycle_profile_works", "blocked GEMM with per-tile cycle profile"},
    {"flash_attention_matches_host_softmax_across_encoder_shapes",
     "FP16 FlashAttention for encoder head dimensions and batch sizes"},
};

// The launch message of each scenario's first launch.
const std::map<std::string, std::string> LAUNCH_MESSAGES = {
    {"direct_multicast_works", "launch direct multicast hardware test runner"},
    {"all_tile_reduction_works", "launch reduction hardware test runner"},
    {"all_tile_permutation_works", "launch permutation hardware test runner"},
    {"sparse_compute_to_dense_exchange_works", "launch compute-to-exchange hardware test runner"},
    {"multicast_receiver_can_send_in_same_phase", "launch multicast hardware test runner"},
    {"compiler_segmented_allocation_executes_on_hardware", "launch compiler allocation hardware test runner"},
    {"flash_attention_matches_host_softmax_across_encoder_shapes", "launch FlashAttention hardware test runner"},
    {"randomized_static_d2d_graphs_work", "launch randomized hardware test runner"},
    {"blocked_gemm_with_cycle_profile_works", "launch profiled blocked GEMM hardware test runner"},
};

std::string launch_message_of(const std::string& scenario) {
  auto found = LAUNCH_MESSAGES.find(scenario);
  return found != LAUNCH_MESSAGES.end() ? found->second : "launch host exchange test runner";
}

// ---- Profiles for the GEMM probe ---------------------------------------------

struct TileSpec {
  std::vector<profile_capnp::StepKind> kinds;  // one sample per kind
};

void write_profile(const std::filesystem::path& path, std::uint64_t clock_hz, const std::vector<TileSpec>& tiles) {
  capnp::MallocMessageBuilder message;
  auto profile = message.initRoot<profile_capnp::Profile>();
  profile.setSchemaVersion(3);
  profile.setClockHz(clock_hz);
  auto tile_list = profile.initTiles(static_cast<unsigned>(tiles.size()));
  for (unsigned t = 0; t < tiles.size(); ++t) {
    tile_list[t].setPhysicalTile(t);
    auto samples = tile_list[t].initSamples(static_cast<unsigned>(tiles[t].kinds.size()));
    for (unsigned s = 0; s < tiles[t].kinds.size(); ++s) {
      samples[s].setStartCycle(s * 10);
      samples[s].setEndCycle(s * 10 + 5);
      samples[s].initStep().setKind(tiles[t].kinds[s]);
    }
  }
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.begin()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<TileSpec> card_with_kinds(std::size_t tile_count, std::vector<profile_capnp::StepKind> kinds) {
  return std::vector<TileSpec>(tile_count, TileSpec{std::move(kinds)});
}

const std::vector<profile_capnp::StepKind> ALL_KINDS = {
    profile_capnp::StepKind::EXCHANGE, profile_capnp::StepKind::COMPUTE, profile_capnp::StepKind::SYNCHRONIZATION,
    profile_capnp::StepKind::IDLE};

// ---- Fixture -----------------------------------------------------------------

class SuiteProbeTest : public ::testing::Test {
 protected:
  SuiteProbeTest() {
    std::filesystem::create_directory(records());
    std::filesystem::create_directory(tmp());
  }

  std::filesystem::path records() const { return scratch_.path() / "records"; }
  std::filesystem::path tmp() const { return scratch_.path() / "tmp"; }

  // Runs the probe build with a scrubbed environment that records every launch.
  SuiteRun run(std::vector<std::string> arguments, Environment environment = {}) {
    environment.emplace("ZELK_PROBE_RECORD_DIR", records().string());
    environment.emplace("TMPDIR", tmp().string());
    if (environment.count("ZELK_TEST_THREADS") == 0) {
      environment.emplace("ZELK_TEST_THREADS", "2");
    }
    return run_program(ZELK_PROBE_SUITE, arguments, environment, scratch_.path());
  }

  SuiteRun run_scenario(const std::string& name, Environment environment = {}) {
    return run({"--exact", name}, std::move(environment));
  }

  std::vector<ProbeLaunch> launches() const { return read_probe_launches(records()); }

  ScratchDirectory scratch_;
};

TEST_F(SuiteProbeTest, EveryScenarioHandsItsRunnerExactlyItsSettings) {
  for (const ScenarioCase& scenario : SCENARIOS) {
    SCOPED_TRACE(scenario.name);
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    const SuiteRun result = run_scenario(scenario.name);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto recorded = launches();
    ASSERT_EQ(recorded.size(), scenario.launches.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_EQ(recorded[i].runner, scenario.launches[i].runner);
      EXPECT_EQ(recorded[i].argv,
                std::vector<std::string>{std::string(ZELK_PROBE_RUNNER_DIR) + "/" + scenario.launches[i].runner});
      EXPECT_EQ(recorded[i].cwd, scratch_.path().string());
      EXPECT_EQ(recorded[i].zelk_settings(), scenario.launches[i].settings);
    }
  }
}

TEST_F(SuiteProbeTest, GemmScenarioSetsItsThreeSettingsInOrder) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  const SuiteRun result = run_scenario("blocked_gemm_with_cycle_profile_works",
                                       {{"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  const auto recorded = launches();
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].runner, "zelk-gemm-e2e");
  const std::string path = fmt::format("{}/zelk-stack-gemm-profile-{}.capnp", tmp().string(), result.pid);
  EXPECT_EQ(
      recorded[0].zelk_settings(),
      (Settings{{"ZELK_GEMM_DIMENSION", "128"}, {"ZELK_PROFILE_OUTPUT", path}, {"ZELK_GEMM_SRAM_CHECK_BLOCK", "1,1"}}));
  EXPECT_FALSE(std::filesystem::exists(path)) << "a passing profile is removed";
}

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
    Environment environment = {{"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()},
                               {"ZELK_PROBE_RECORD_DIR", records().string()},
                               {"ZELK_TEST_THREADS", "1"}};
    if (c.tmpdir) {
      environment["TMPDIR"] = *c.tmpdir;
    }
    const SuiteRun result = run_program(ZELK_PROBE_SUITE, {"--exact", "blocked_gemm_with_cycle_profile_works"},
                                        environment, scratch_.path());
    EXPECT_EQ(result.exit_code, 0) << result.out;
    const auto recorded = read_probe_launches(records());
    ASSERT_EQ(recorded.size(), 1U);
    EXPECT_EQ(recorded[0].variable("ZELK_PROFILE_OUTPUT"),
              fmt::format("{}zelk-stack-gemm-profile-{}.capnp", c.directory_prefix, result.pid));
  }
}

TEST_F(SuiteProbeTest, JitterSettingsReachOnlyTheHostExchangeAndGemmRunners) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  struct Case {
    std::string description;
    Environment environment;
    Settings forwarded;                         // appended for host exchange and GEMM runners
    std::optional<std::string> inherited_seed;  // ZELK_HOST_WRITE_JITTER_SEED every other runner sees
  };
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
    environment["ZELK_TEST_THREADS"] = "1";
    std::vector<std::string> arguments = {"--exact"};
    arguments.insert(arguments.end(), scenarios.begin(), scenarios.end());
    const SuiteRun result = run(arguments, environment);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    for (const ProbeLaunch& launch : launches()) {
      SCOPED_TRACE(launch.runner);
      // The suite-side variables reach every runner by inheritance, unchanged.
      for (const char* suite_side : {"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "ZELK_TEST_HOST_WRITE_JITTER_SEED"}) {
        auto given = c.environment.find(suite_side);
        EXPECT_EQ(launch.variable(suite_side),
                  given == c.environment.end() ? std::nullopt : std::optional<std::string>(given->second));
      }
      Settings runner_side;
      for (const auto& setting : launch.zelk_settings()) {
        if (setting.first.starts_with("ZELK_HOST_WRITE_JITTER_")) {
          runner_side.push_back(setting);
        }
      }
      const bool forwards = launch.runner == "zelk-host-e2e" || launch.runner == "zelk-gemm-e2e";
      if (forwards) {
        Settings expected = c.forwarded;
        if (c.inherited_seed && expected.empty()) {
          expected = {{"ZELK_HOST_WRITE_JITTER_SEED", *c.inherited_seed}};
        }
        EXPECT_EQ(runner_side, expected);
        // Forwarded settings come after the scenario's own.
        const Settings all = launch.zelk_settings();
        if (!c.forwarded.empty()) {
          EXPECT_EQ(Settings(all.end() - static_cast<std::ptrdiff_t>(c.forwarded.size()), all.end()), c.forwarded);
        }
      } else {
        EXPECT_EQ(launch.variable("ZELK_HOST_WRITE_JITTER_SEED"), c.inherited_seed);
        EXPECT_EQ(launch.variable("ZELK_HOST_WRITE_JITTER_MAX_US"), std::nullopt);
      }
    }
  }
}

TEST_F(SuiteProbeTest, VerdictMessagesTellHowTheRunnerEnded) {
  struct Case {
    std::string action;
    std::string ending;
  };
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
    const SuiteRun result = run_scenario("remote_tile_h2d_and_d2h_work", {{"ZELK_PROBE_ACTION", c.action}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("hardware capability \"remote-tile H2D and D2H\" failed with " + c.ending + "\n"),
              std::string::npos)
        << result.out;
  }
}

TEST_F(SuiteProbeTest, EveryScenarioNamesItsLabelWhenItsRunnerFails) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  const SuiteRun result =
      run({}, {{"ZELK_PROBE_ACTION", "exit:1"}, {"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  for (const auto& [scenario, label] : VERDICT_LABELS) {
    EXPECT_NE(result.out.find("hardware capability \"" + label + "\" failed with exit status: 1\n"), std::string::npos)
        << scenario;
  }
  EXPECT_NE(result.out.find("0 passed; 20 failed"), std::string::npos) << result.out;
  // The first failure ends a multi-run scenario: one launch each for the two
  // randomized scenarios, one for every other.
  EXPECT_EQ(launches().size(), 20U);
}

TEST_F(SuiteProbeTest, AFailingLaterRunNamesItsSeedAndStopsTheScenario) {
  struct Case {
    std::string scenario;
    std::string when;
    std::string label;
  };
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
    const SuiteRun result =
        run_scenario(c.scenario, {{"ZELK_PROBE_ACTION", "exit:1"}, {"ZELK_PROBE_ACTION_WHEN", c.when}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("hardware capability \"" + c.label + "\" failed with exit status: 1\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(launches().size(), 2U) << "the third run must not be launched";
  }
}

TEST_F(SuiteProbeTest, NoTwoRunnersAreEverAliveAtOnce) {
  write_profile(scratch_.path() / "good.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  // Each probe holds a non-blocking lock while alive and exits 97 when it is
  // already held; the graph runner also fails, so later scenarios must still
  // take the device lock after failed ones.
  const SuiteRun result =
      run({"--test-threads", "8"}, {{"ZELK_PROBE_LOCK_FILE", (scratch_.path() / "overlap.lock").string()},
                                    {"ZELK_PROBE_SLEEP_MS", "15"},
                                    {"ZELK_PROBE_ACTION", "exit:1"},
                                    {"ZELK_PROBE_ACTION_RUNNER", "zelk-hardware-e2e"},
                                    {"ZELK_PROBE_PROFILE", (scratch_.path() / "good.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out.find("exit status: 97"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("14 passed; 6 failed"), std::string::npos) << result.out;
  EXPECT_EQ(launches().size(), 24U);
}

// ---- The GEMM profile ------------------------------------------------------------

const std::string KIND_MESSAGE_PREFIX =
    "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n";

TEST_F(SuiteProbeTest, EachFailedProfileCheckEndsTheScenarioWithItsMessageAndKeepsTheFile) {
  using K = profile_capnp::StepKind;
  std::vector<TileSpec> empty_tile = card_with_kinds(1472, ALL_KINDS);
  empty_tile[700].kinds.clear();
  struct Case {
    std::string description;
    std::uint64_t clock_hz;
    std::vector<TileSpec> tiles;
    std::string message;  // empty: passes
  };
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
    write_profile(source, c.clock_hz, c.tiles);
    const SuiteRun result =
        run_scenario("blocked_gemm_with_cycle_profile_works", {{"ZELK_PROBE_PROFILE", source.string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find(c.message + "\n"), std::string::npos) << result.out;
    const auto left_behind = tmp() / fmt::format("zelk-stack-gemm-profile-{}.capnp", result.pid);
    EXPECT_TRUE(std::filesystem::exists(left_behind)) << "a failing profile stays for inspection";
  }
}

TEST_F(SuiteProbeTest, KindsSpreadOverFourTilesPass) {
  using K = profile_capnp::StepKind;
  std::vector<TileSpec> tiles = card_with_kinds(1472, {K::COMPUTE});
  tiles[0].kinds = {K::EXCHANGE};
  tiles[500].kinds = {K::SYNCHRONIZATION};
  tiles[1471].kinds = {K::IDLE};
  write_profile(scratch_.path() / "spread.capnp", 1, tiles);
  const SuiteRun result = run_scenario("blocked_gemm_with_cycle_profile_works",
                                       {{"ZELK_PROBE_PROFILE", (scratch_.path() / "spread.capnp").string()}});
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

TEST_F(SuiteProbeTest, RunnerThatWritesNoProfileFailsEvenOverAStaleFile) {
  // An earlier runner of the same suite process plants a valid profile where
  // the GEMM scenario will look; the GEMM probe then exits 0 without writing.
  write_profile(scratch_.path() / "stale.capnp", 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
  const SuiteRun result =
      run({"--exact", "--test-threads", "1", "all_tile_permutation_works", "blocked_gemm_with_cycle_profile_works"},
          {{"ZELK_PROBE_PLANT_STALE_PROFILE", (scratch_.path() / "stale.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("unexpected error: No such file or directory (os error 2)\n"), std::string::npos)
      << result.out;
}

TEST_F(SuiteProbeTest, AFifoAtTheProfilePathFailsInsteadOfHanging) {
  const SuiteRun result = run_scenario("blocked_gemm_with_cycle_profile_works", {{"ZELK_PROBE_PROFILE_FIFO", "1"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("unexpected error: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("FIFO"), std::string::npos) << result.out;
}

TEST_F(SuiteProbeTest, AnUnreadableProfileGivesThePackageErrorDiagnostic) {
  std::ofstream(scratch_.path() / "empty.capnp").close();
  const SuiteRun result = run_scenario("blocked_gemm_with_cycle_profile_works",
                                       {{"ZELK_PROBE_PROFILE", (scratch_.path() / "empty.capnp").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("unexpected error: Capnp("), std::string::npos) << result.out;
}

TEST_F(SuiteProbeTest, OnlyAProfileThisRunsRunnerCanHaveWrittenIsJudged) {
  const auto good = scratch_.path() / "good.capnp";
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
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     {{"ZELK_PROBE_PROFILE", good.string()}, {"ZELK_PROBE_PROFILE_OWNER", "65534"}},
                     "owned by uid 65534, not by this suite's user (uid 0)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const SuiteRun result = run_scenario("blocked_gemm_with_cycle_profile_works", c.environment);
    EXPECT_EQ(result.exit_code, 1);
    const std::string path = fmt::format("{}/zelk-stack-gemm-profile-{}.capnp", tmp().string(), result.pid);
    EXPECT_NE(result.out.find(fmt::format("unexpected error: profile {}: {}\n", path, c.reason)), std::string::npos)
        << result.out;
  }
}

TEST(SuiteWithoutRunners, EveryScenarioFailsWithItsLaunchMessageAndTheNextStillRuns) {
  ScratchDirectory scratch;
  const SuiteRun result =
      run_program(ZELK_NO_RUNNER_SUITE, {"--test-threads", "3"}, {{"TMPDIR", scratch.path().string()}}, scratch.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("0 passed; 20 failed"), std::string::npos) << result.out;
  for (const auto& [scenario, label] : VERDICT_LABELS) {
    SCOPED_TRACE(scenario);
    EXPECT_NE(result.out.find(launch_message_of(scenario) + ": No such file or directory (os error 2)\n"),
              std::string::npos);
    EXPECT_EQ(result.out.find("hardware capability"), std::string::npos) << "no verdict without a runner";
  }
}

// ---- Selection, listing and exit statuses ------------------------------------------

TEST_F(SuiteProbeTest, ListShowsTheRegistryInByteOrder) {
  const SuiteRun result = run({"--list"});
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::string> names;
  for (const auto& scenario : SCENARIOS) {
    names.push_back(scenario.name);
  }
  names.push_back("blocked_gemm_with_cycle_profile_works");
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const auto& name : names) {
    expected += name + ": test\n";
  }
  expected += "\n20 tests, 0 benchmarks\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_TRUE(launches().empty()) << "listing launches nothing";
}

TEST_F(SuiteProbeTest, FiltersSelectWhatRuns) {
  struct Case {
    std::vector<std::string> arguments;
    std::size_t launches;
    std::string result_line;
  };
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
    const SuiteRun result = run(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(launches().size(), c.launches);
    EXPECT_NE(result.out.find("test result: ok. " + c.result_line), std::string::npos) << result.out;
  }
}

TEST_F(SuiteProbeTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--no-such-option"}, {"--test-threads", "0"}, {"--format", "xml"}}) {
    const SuiteRun result = run(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments.front();
    EXPECT_FALSE(result.err.empty());
    EXPECT_TRUE(launches().empty());
  }
}

TEST_F(SuiteProbeTest, JunitReportIsWellFormedXml) {
  const auto report = scratch_.path() / "report.xml";
  const SuiteRun result = run({"--junit-xml", report.string()},
                              {{"ZELK_PROBE_ACTION", "exit:3"}, {"ZELK_PROBE_ACTION_RUNNER", "zelk-hardware-e2e"}});
  EXPECT_EQ(result.exit_code, 1);
  const SuiteRun lint = run_program("/usr/bin/xmllint", {"--noout", report.string()}, {}, scratch_.path());
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  std::ifstream in(report);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(xml.find("name=\"hardware_e2e\""), std::string::npos);
  EXPECT_NE(xml.find("all-tile reduction graph"), std::string::npos);
}

}  // namespace
}  // namespace zelk_runtime::testing
