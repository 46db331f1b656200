// Black-box tests of the five runner programs, launched as the suite launches
// them: by path, no arguments, and an environment holding only their settings.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "zelk/exchange/topology.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scenario_table.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_emulator {
namespace {

namespace fs = std::filesystem;
using zelk_testing::describe;
using zelk_testing::ProcessResult;
using Settings = std::vector<std::string>;

class Runners : public ::testing::Test {
 protected:
  void SetUp() override {
    // A runner asked to die by SIGSEGV must not leave core files behind.
    rlimit no_core{0, 0};
    ::getrlimit(RLIMIT_CORE, &no_core);
    no_core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &no_core);
  }

  ProcessResult run(const std::string& runner, Settings settings) const {
    settings.push_back("TMPDIR=" + scratch_.path().string());
    return zelk_testing::run_process(
        {.program = std::string(ZELK_TEST_RUNNER_DIR) + "/" + runner, .environment = std::move(settings)});
  }

  std::string profile_path() const { return scratch_.file("profile.capnp").string(); }

  Settings gemm_settings() const {
    return {"ZELK_GEMM_DIMENSION=128", "ZELK_PROFILE_OUTPUT=" + profile_path(), "ZELK_GEMM_SRAM_CHECK_BLOCK=1,1"};
  }

  zelk_testing::ScratchDirectory scratch_;
};

std::string host_route_tiles() {
  const auto topology = zelk_exchange::Topology::t880();
  std::string tiles;
  auto add = [&](unsigned physical) {
    const auto logical =
        zelk_exchange::logical_for_physical(topology, static_cast<zelk_exchange::TileNumber>(physical));
    if (!tiles.empty()) tiles += ',';
    tiles += std::to_string(**logical);
  };
  for (unsigned column = 0; column < 64; ++column) add(column);
  for (unsigned row = 1; row < 23; ++row) add(row * 64 + 17);
  return tiles;
}

std::string decimal_of_text(std::string_view eight_bytes) {
  std::uint64_t value = 0;
  for (const char c : eight_bytes) value = value << 8 | static_cast<unsigned char>(c);
  return std::to_string(value);
}

TEST_F(Runners, EverySuiteLaunchSucceeds) {
  // The table's values, from what they stand for: the host routes' endpoints
  // and the bytes "ZELK-STA".
  EXPECT_EQ(zelk_testing::scenario("host_routes_cover_every_endpoint_field").launches.at(0).settings.at(0).second,
            host_route_tiles());
  EXPECT_EQ(zelk_testing::scenario("randomized_static_d2d_graphs_work").launches.at(0).settings.at(0).second,
            decimal_of_text("ZELK-STA"));
  for (const zelk_testing::Scenario& scenario : zelk_testing::scenarios()) {
    for (const zelk_testing::ScenarioLaunch& launch : scenario.launches) {
      const Settings settings = zelk_testing::environment_entries(launch.settings_with_profile(profile_path()));
      SCOPED_TRACE(launch.runner + " " + ::testing::PrintToString(settings));
      const ProcessResult result = run(launch.runner, settings);
      ASSERT_TRUE(result.exited && result.exit_code == 0) << describe(result);
      EXPECT_TRUE(result.out.starts_with(launch.runner + ": ok: ")) << result.out;
      EXPECT_TRUE(result.err.empty()) << result.err;
    }
  }
  EXPECT_TRUE(fs::exists(profile_path()));
}

TEST_F(Runners, HostWriteJitterDelaysButDoesNotChangeTheResult) {
  for (const char* runner : {"zelk-host-e2e", "zelk-gemm-e2e"}) {
    Settings settings =
        std::string(runner) == "zelk-gemm-e2e"
            ? gemm_settings()
            : Settings{"ZELK_HOST_TEST_TILE=100", "ZELK_HOST_TEST_BYTES=65536", "ZELK_HOST_TEST_ADDRESS=0x60000"};
    settings.push_back("ZELK_HOST_WRITE_JITTER_MAX_US=20");
    settings.push_back("ZELK_HOST_WRITE_JITTER_SEED=12345");
    const ProcessResult result = run(runner, settings);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << runner << ": " << describe(result);
  }
}

struct Malformed {
  std::string runner;
  Settings settings;
  std::string named;  // the variable the message must name
};

TEST_F(Runners, MalformedSettingsExitWithCodeTwoNamingTheVariable) {
  std::vector<Malformed> cases;
  auto host = [&](Settings settings, std::string named) {
    cases.push_back({"zelk-host-e2e", std::move(settings), std::move(named)});
  };
  for (const char* value : {"", "abc", "-1", "1472", "01", " 1", "1.0"}) {
    host({std::string("ZELK_HOST_TEST_TILE=") + value}, "ZELK_HOST_TEST_TILE");
  }
  for (const char* value : {"", ",", "1,,2", "1,1", "1,1472", "1, 2", "3,", "a"}) {
    host({std::string("ZELK_HOST_TEST_TILES=") + value}, "ZELK_HOST_TEST_TILES");
  }
  host({"ZELK_HOST_TEST_TILE=1", "ZELK_HOST_TEST_TILES=2,3"}, "ZELK_HOST_TEST_TILES");
  for (const char* value : {"", "0", "x", "524289", "4k"}) {
    host({std::string("ZELK_HOST_TEST_BYTES=") + value}, "ZELK_HOST_TEST_BYTES");
  }
  for (const char* value : {"", "60000", "0x", "0xzz", "0x80000", "0X100"}) {
    host({std::string("ZELK_HOST_TEST_ADDRESS=") + value}, "ZELK_HOST_TEST_ADDRESS");
  }
  host({"ZELK_HOST_TEST_ADDRESS=0x7ff00", "ZELK_HOST_TEST_BYTES=512"}, "ZELK_HOST_TEST_ADDRESS");
  for (const char* variable : {"ZELK_HOST_TEST_D2H_ONLY", "ZELK_HOST_TEST_REMOTE_D2H", "ZELK_HOST_TEST_EXCHANGE",
                               "ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "ZELK_HOST_TEST_COMPUTE_RELAY"}) {
    for (const char* value : {"", "0", "true", "yes", "11"}) host({std::string(variable) + "=" + value}, variable);
  }
  host({"ZELK_HOST_TEST_INITIALIZED_EXCHANGE=1"}, "ZELK_HOST_TEST_EXCHANGE");
  host({"ZELK_HOST_TEST_EXCHANGE=1", "ZELK_HOST_TEST_REMOTE_D2H=1"}, "ZELK_HOST_TEST_REMOTE_D2H");
  host({"ZELK_HOST_TEST_COMPUTE_RELAY=1", "ZELK_HOST_TEST_D2H_ONLY=1"}, "ZELK_HOST_TEST_D2H_ONLY");
  host({"ZELK_HOST_TEST_COMPUTE_RELAY=1", "ZELK_HOST_TEST_BYTES=6"}, "ZELK_HOST_TEST_BYTES");
  host({"ZELK_HOST_TEST_EXCHANGE=1", "ZELK_HOST_TEST_TILES=5"}, "ZELK_HOST_TEST_TILES");
  for (const char* value : {"", "abc", "1000001", "-5"}) {
    host({std::string("ZELK_HOST_WRITE_JITTER_MAX_US=") + value}, "ZELK_HOST_WRITE_JITTER_MAX_US");
  }
  for (const char* value : {"", "x", "18446744073709551616"}) {
    host({std::string("ZELK_HOST_WRITE_JITTER_SEED=") + value}, "ZELK_HOST_WRITE_JITTER_SEED");
  }

  cases.push_back({"zelk-hardware-e2e", {}, "ZELK_GRAPH_TEST"});
  for (const char* value : {"", "Fanout", "fanout ", "all", "reduction,permutation"}) {
    cases.push_back({"zelk-hardware-e2e", {std::string("ZELK_GRAPH_TEST=") + value}, "ZELK_GRAPH_TEST"});
  }
  for (const char* value : {"", "x", "-1", "01", "18446744073709551616", "0x10"}) {
    cases.push_back({"zelk-randomized-e2e", {std::string("ZELK_RANDOM_SEED=") + value}, "ZELK_RANDOM_SEED"});
  }

  auto gemm = [&](Settings settings, std::string named) {
    settings.push_back("ZELK_PROFILE_OUTPUT=" + profile_path());
    cases.push_back({"zelk-gemm-e2e", std::move(settings), std::move(named)});
  };
  cases.push_back({"zelk-gemm-e2e", {"ZELK_GEMM_DIMENSION=128"}, "ZELK_PROFILE_OUTPUT"});
  cases.push_back({"zelk-gemm-e2e", {"ZELK_PROFILE_OUTPUT="}, "ZELK_PROFILE_OUTPUT"});
  for (const char* value : {"", "0", "12", "304", "x", "0128"}) {
    gemm({std::string("ZELK_GEMM_DIMENSION=") + value}, "ZELK_GEMM_DIMENSION");
  }
  for (const char* value : {"", "1", "1,", ",1", "16,0", "0,16", "a,b", "1;1", "1,1,1"}) {
    gemm({std::string("ZELK_GEMM_SRAM_CHECK_BLOCK=") + value}, "ZELK_GEMM_SRAM_CHECK_BLOCK");
  }
  gemm({"ZELK_HOST_WRITE_JITTER_MAX_US="}, "ZELK_HOST_WRITE_JITTER_MAX_US");

  // A malformed fault value or card stops every runner, whichever runner or
  // card the value names.
  for (const char* runner :
       {"zelk-host-e2e", "zelk-hardware-e2e", "zelk-randomized-e2e", "zelk-gemm-e2e", "zelk-attention-f16-e2e"}) {
    for (const char* setting : {"ZELK_EMULATOR_FAULT=zelk-host-e2e=explode",
                                "ZELK_EMULATOR_FAULT=zelk-host-e2e@x=corrupt", "ZELK_CARD_ID=card1", "ZELK_CARD_ID="}) {
      Settings settings{setting};
      if (std::string(runner) == "zelk-gemm-e2e") settings.push_back("ZELK_PROFILE_OUTPUT=" + profile_path());
      cases.push_back({runner, settings, std::string(setting).substr(0, std::string(setting).find('='))});
    }
  }

  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.runner + " " + ::testing::PrintToString(c.settings));
    const ProcessResult result = run(c.runner, c.settings);
    EXPECT_TRUE(result.exited && result.exit_code == 2) << describe(result);
    EXPECT_TRUE(result.err.starts_with(c.runner + ": ")) << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  EXPECT_FALSE(fs::exists(profile_path()));
}

struct FaultCase {
  std::string runner;
  Settings settings;
  std::string fault;
  int exit_code;  // -1: must die by `signal`
  int signal;
};

TEST_F(Runners, FaultsChangeHowTheNamedRunnerEnds) {
  const Settings graph = {"ZELK_GRAPH_TEST=reduction"};
  const Settings seed = {"ZELK_RANDOM_SEED=7640891576956012809"};
  const std::vector<FaultCase> cases = {
      {"zelk-host-e2e", {}, "zelk-host-e2e=exit:0", 0, 0},
      {"zelk-hardware-e2e", graph, "zelk-hardware-e2e=exit:7", 7, 0},
      {"zelk-randomized-e2e", seed, "zelk-randomized-e2e=exit:255", 255, 0},
      {"zelk-attention-f16-e2e", {}, "zelk-attention-f16-e2e=signal:11", -1, SIGSEGV},
      {"zelk-host-e2e", {}, "zelk-host-e2e=signal:9", -1, SIGKILL},
      {"zelk-gemm-e2e", gemm_settings(), "zelk-gemm-e2e=signal:6", -1, SIGABRT},
      {"zelk-host-e2e", {"ZELK_HOST_TEST_TILES=1471,274", "ZELK_HOST_TEST_BYTES=64"}, "zelk-host-e2e=corrupt", 1, 0},
      {"zelk-hardware-e2e", graph, "zelk-hardware-e2e=corrupt", 1, 0},
      {"zelk-randomized-e2e", seed, "zelk-randomized-e2e=corrupt", 1, 0},
      {"zelk-gemm-e2e", gemm_settings(), "zelk-gemm-e2e=corrupt", 1, 0},
      {"zelk-attention-f16-e2e", {}, "zelk-attention-f16-e2e=corrupt", 1, 0},
      // A fault for another runner leaves this one alone.
      {"zelk-hardware-e2e", graph, "zelk-host-e2e=exit:3;zelk-gemm-e2e=no-profile", 0, 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.runner + " with " + c.fault);
    Settings settings = c.settings;
    settings.push_back("ZELK_EMULATOR_FAULT=" + c.fault);
    const ProcessResult result = run(c.runner, settings);
    if (c.exit_code < 0) {
      EXPECT_FALSE(result.exited) << describe(result);
      EXPECT_EQ(result.signal, c.signal) << describe(result);
      continue;
    }
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
    if (c.fault.ends_with("=corrupt")) {
      EXPECT_NE(result.err.find(": wrong result: "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("first mismatch: tile "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("expected "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("actual "), std::string::npos) << result.err;
    }
  }
}

TEST_F(Runners, AFaultOnOneCardShowsOnThatCardOnlyAndTheCardIsNamed) {
  const std::vector<std::pair<std::string, Settings>> runners = {
      {"zelk-host-e2e", {"ZELK_HOST_TEST_TILES=1471,274", "ZELK_HOST_TEST_BYTES=64"}},
      {"zelk-hardware-e2e", {"ZELK_GRAPH_TEST=reduction"}},
      {"zelk-randomized-e2e", {"ZELK_RANDOM_SEED=7640891576956012809"}},
      {"zelk-gemm-e2e", gemm_settings()},
      {"zelk-attention-f16-e2e", {}},
  };
  for (const auto& [runner, base] : runners) {
    auto run_on = [&](std::optional<std::string> card) {
      Settings settings = base;
      settings.push_back("ZELK_EMULATOR_FAULT=" + runner + "@1=corrupt");
      if (card) settings.push_back("ZELK_CARD_ID=" + *card);
      return run(runner, settings);
    };
    // Without ZELK_CARD_ID the runner is on card 0 and prints what it always did.
    const ProcessResult unnamed = run_on(std::nullopt);
    ASSERT_TRUE(unnamed.exited && unnamed.exit_code == 0) << runner << ": " << describe(unnamed);
    ASSERT_TRUE(unnamed.out.starts_with(runner + ": ok: ")) << unnamed.out;
    for (const char* card : {"0", "2"}) {
      SCOPED_TRACE(runner + " on card " + card);
      const ProcessResult result = run_on(card);
      ASSERT_TRUE(result.exited && result.exit_code == 0) << describe(result);
      EXPECT_EQ(result.out, runner + " [card " + card + "]" + unnamed.out.substr(runner.size()));
      EXPECT_TRUE(result.err.empty()) << result.err;
    }
    SCOPED_TRACE(runner + " on card 1");
    const ProcessResult faulty = run_on("1");
    ASSERT_TRUE(faulty.exited && faulty.exit_code == 1) << describe(faulty);
    EXPECT_TRUE(faulty.err.starts_with(runner + " [card 1]: wrong result: ")) << faulty.err;
    EXPECT_TRUE(faulty.out.empty()) << faulty.out;
  }

  // Ending early by a fault names the card too.
  const ProcessResult exited = run("zelk-hardware-e2e", {"ZELK_GRAPH_TEST=fanout", "ZELK_CARD_ID=3",
                                                         "ZELK_EMULATOR_FAULT=zelk-hardware-e2e@3=exit:7"});
  EXPECT_TRUE(exited.exited && exited.exit_code == 7) << describe(exited);
  EXPECT_EQ(exited.err,
            "zelk-hardware-e2e [card 3]: ZELK_EMULATOR_FAULT asks for exit code 7; exiting without running\n");
}

class GemmProfile : public Runners {
 protected:
  ProcessResult decode() const {
    return zelk_testing::run_process({.program = ZELK_TEST_CAPNP_TOOL,
                                      .arguments = {"decode", ZELK_TEST_PROFILE_SCHEMA, "Profile"},
                                      .environment = {"PATH=/usr/bin:/bin"},
                                      .stdin_path = profile_path()});
  }
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(GemmProfile, TheOfficialCapnpToolDecodesEveryTileAndKind) {
  const ProcessResult runner = run("zelk-gemm-e2e", gemm_settings());
  ASSERT_TRUE(runner.exited && runner.exit_code == 0) << describe(runner);
  const ProcessResult decoded = decode();
  ASSERT_TRUE(decoded.exited && decoded.exit_code == 0) << describe(decoded).substr(0, 4000);
  EXPECT_TRUE(decoded.out.starts_with("( schemaVersion = 3,\n  clockHz = 1330000000,")) << decoded.out.substr(0, 200);
  EXPECT_EQ(occurrences(decoded.out, "physicalTile = "), 1472U);
  EXPECT_NE(decoded.out.find("physicalTile = 1471,"), std::string::npos);
  for (const char* kind : {"exchange", "compute", "synchronization", "idle"}) {
    EXPECT_GT(occurrences(decoded.out, std::string("kind = ") + kind + ","), 0U) << kind;
  }
}

TEST_F(GemmProfile, ProfileFaultsShapeTheFileThatIsWritten) {
  for (const char* kind : {"exchange", "compute", "synchronization", "idle"}) {
    SCOPED_TRACE(kind);
    Settings settings = gemm_settings();
    settings.push_back(std::string("ZELK_EMULATOR_FAULT=zelk-gemm-e2e=profile-without:") + kind);
    const ProcessResult runner = run("zelk-gemm-e2e", settings);
    ASSERT_TRUE(runner.exited && runner.exit_code == 0) << describe(runner);
    const ProcessResult decoded = decode();
    ASSERT_TRUE(decoded.exited && decoded.exit_code == 0);
    EXPECT_EQ(occurrences(decoded.out, std::string("kind = ") + kind + ","), 0U);
    EXPECT_EQ(occurrences(decoded.out, "physicalTile = "), 1472U);
    EXPECT_EQ(occurrences(decoded.out, "samples = ["), 1472U);  // no tile without samples
  }

  fs::remove(profile_path());
  Settings settings = gemm_settings();
  settings.push_back("ZELK_EMULATOR_FAULT=zelk-gemm-e2e=no-profile");
  const ProcessResult runner = run("zelk-gemm-e2e", settings);
  EXPECT_TRUE(runner.exited && runner.exit_code == 0) << describe(runner);
  EXPECT_FALSE(fs::exists(profile_path()));
}

TEST_F(GemmProfile, AnUnwritableProfilePathFailsTheRunner) {
  const ProcessResult runner =
      run("zelk-gemm-e2e", {"ZELK_PROFILE_OUTPUT=" + scratch_.file("missing/profile.capnp").string()});
  EXPECT_TRUE(runner.exited && runner.exit_code == 3) << describe(runner);
  EXPECT_NE(runner.err.find("Io: write the cycle profile"), std::string::npos) << runner.err;
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

}  // namespace
}  // namespace zelk_emulator
