// Black-box tests of the five runner programs, launched as the suite launches
// them: by path, no arguments, and an environment holding only their settings.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "zelk/exchange/topology.h"
#include "zelk/testing/background_process.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scenario_table.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk_testing::describe;
using zelk_testing::ProcessResult;
using Settings = std::vector<std::string>;

// Launches runners with the given settings and gives each test its own scratch directory. gtest
// builds a new fixture object for every test, so tests that expect no profile file can rely on
// none being left by another test. Within one test all runs share profile_path(), so a later run
// meets the file of an earlier one.
class Runners : public ::testing::Test {
 protected:
  void SetUp() override {
    // A runner asked to die by SIGSEGV must not leave core files behind.
    rlimit no_core{0, 0};
    ::getrlimit(RLIMIT_CORE, &no_core);
    // Only the soft limit drops to zero; the hard limit is written back as it was read. Resource
    // limits pass through fork and exec, so setting them in the test process covers the runners it
    // launches.
    no_core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &no_core);
  }

  ProcessResult run(const std::string& runner, Settings settings) const {
    return zelk_testing::run_process(command(runner, std::move(settings)));
  }

  // The same launch, left running for the test to act on.
  std::unique_ptr<zelk_testing::BackgroundProcess> start(const std::string& runner, Settings settings) const {
    return std::make_unique<zelk_testing::BackgroundProcess>(command(runner, std::move(settings)));
  }

  std::string profile_path() const { return scratch_.file("profile.capnp").string(); }

  // A complete, valid set for the GEMM runner, which refuses to start without ZELK_PROFILE_OUTPUT.
  // Tests append faults or jitter to a fresh copy.
  Settings gemm_settings() const {
    return {"ZELK_GEMM_DIMENSION=128", "ZELK_PROFILE_OUTPUT=" + profile_path(), "ZELK_GEMM_SRAM_CHECK_BLOCK=1,1"};
  }

  zelk_testing::ScratchDirectory scratch_;

 private:
  // Settings come by value so that TMPDIR can be added without touching the caller's list.
  // Pointing it at the scratch directory lets a test see temporary files a runner leaves there.
  zelk_testing::Command command(const std::string& runner, Settings settings) const {
    settings.push_back("TMPDIR=" + scratch_.path().string());
    return {.program = std::string(ZELK_TEST_RUNNER_DIR) + "/" + runner, .environment = std::move(settings)};
  }
};

// Lists the logical numbers of physical tiles 0 to 63, then of tile 17 in each later row of 64:
// row 1 gives 64 + 17 = 81 and row 22 gives 1425. That makes 64 + 22 = 86 entries. The second loop
// starts at row 1 because tile 17 of row 0 is already in the first, and the host runner rejects a
// list with duplicates.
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

// Packs the bytes with the first character most significant: "AB" gives 65 * 256 + 66 = 16706. The
// cast to unsigned char stops a byte above 0x7f from being sign-extended over the bits already
// placed. More than eight characters would push the first ones out of the value.
std::string decimal_of_text(std::string_view eight_bytes) {
  std::uint64_t value = 0;
  for (const char c : eight_bytes) value = value << 8 | static_cast<unsigned char>(c);
  return std::to_string(value);
}

// Runs every launch in the scenario table with the table's own settings, so a new table entry is
// covered without a change here. Two settings are first compared with values worked out in this
// file, so a wrong constant in the table shows up as such. ASSERT_TRUE leaves the test at the
// first launch that fails. The profile check after the loop shows that some launch wrote to the
// path.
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

// Exit code 0 is enough to show an unchanged result, because the runners compare their own results
// and end with 1 on a mismatch, as the corrupt fault shows below. The fixed seed gives both
// runners the same jitter settings on every run.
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

// One launch that must be refused. The cases are gathered first and then run by a single loop, so
// all of them meet the same expectations.
struct Malformed {
  std::string runner;
  Settings settings;
  std::string named;  // the variable the message must name
};

// Fills a table of bad launches and requires the same refusal from each: exit code 2, one line on
// stderr that starts with the runner's name and mentions the variable, and nothing on stdout.
TEST_F(Runners, MalformedSettingsExitWithCodeTwoNamingTheVariable) {
  std::vector<Malformed> cases;
  auto host = [&](Settings settings, std::string named) {
    cases.push_back({"zelk-host-e2e", std::move(settings), std::move(named)});
  };
  // Tiles run from 0 to 1471, so 1472 is the first number out of range. "01", " 1" and "1.0" are
  // forms a lenient parser would take for 1; the setting must be plain decimal digits.
  for (const char* value : {"", "abc", "-1", "1472", "01", " 1", "1.0"}) {
    host({std::string("ZELK_HOST_TEST_TILE=") + value}, "ZELK_HOST_TEST_TILE");
  }
  // Covers empty entries in each position, a duplicate, an entry out of range, and a space after
  // the comma.
  for (const char* value : {"", ",", "1,,2", "1,1", "1,1472", "1, 2", "3,", "a"}) {
    host({std::string("ZELK_HOST_TEST_TILES=") + value}, "ZELK_HOST_TEST_TILES");
  }
  // Both values are valid alone. When the two variables clash, the message must name the list.
  host({"ZELK_HOST_TEST_TILE=1", "ZELK_HOST_TEST_TILES=2,3"}, "ZELK_HOST_TEST_TILES");
  // 524289 is one more than 512 KiB (524288). Zero bytes is refused as well, and so is a unit
  // suffix.
  for (const char* value : {"", "0", "x", "524289", "4k"}) {
    host({std::string("ZELK_HOST_TEST_BYTES=") + value}, "ZELK_HOST_TEST_BYTES");
  }
  // The address needs a lower-case 0x prefix, so "60000" and "0X100" fail on form alone. 0x80000
  // is 524288, the first address past 512 KiB.
  for (const char* value : {"", "60000", "0x", "0xzz", "0x80000", "0X100"}) {
    host({std::string("ZELK_HOST_TEST_ADDRESS=") + value}, "ZELK_HOST_TEST_ADDRESS");
  }
  // Each value is within its own limit, but 0x7ff00 + 512 = 0x80100 runs 256 bytes past 0x80000.
  // The address is the variable blamed, not the byte count.
  host({"ZELK_HOST_TEST_ADDRESS=0x7ff00", "ZELK_HOST_TEST_BYTES=512"}, "ZELK_HOST_TEST_ADDRESS");
  // A switch is turned on with "1" and off by leaving the variable out, so even "0" is an error.
  for (const char* variable : {"ZELK_HOST_TEST_D2H_ONLY", "ZELK_HOST_TEST_REMOTE_D2H", "ZELK_HOST_TEST_EXCHANGE",
                               "ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "ZELK_HOST_TEST_COMPUTE_RELAY"}) {
    for (const char* value : {"", "0", "true", "yes", "11"}) host({std::string(variable) + "=" + value}, variable);
  }
  // The named variable is the one that is absent: an initialized exchange requires the exchange
  // itself. In the conflicts that follow, the message names the setting that does not fit the
  // chosen mode.
  host({"ZELK_HOST_TEST_INITIALIZED_EXCHANGE=1"}, "ZELK_HOST_TEST_EXCHANGE");
  host({"ZELK_HOST_TEST_EXCHANGE=1", "ZELK_HOST_TEST_REMOTE_D2H=1"}, "ZELK_HOST_TEST_REMOTE_D2H");
  host({"ZELK_HOST_TEST_COMPUTE_RELAY=1", "ZELK_HOST_TEST_D2H_ONLY=1"}, "ZELK_HOST_TEST_D2H_ONLY");
  host({"ZELK_HOST_TEST_COMPUTE_RELAY=1", "ZELK_HOST_TEST_BYTES=6"}, "ZELK_HOST_TEST_BYTES");
  host({"ZELK_HOST_TEST_EXCHANGE=1", "ZELK_HOST_TEST_TILES=5"}, "ZELK_HOST_TEST_TILES");
  for (const char* value : {"", "abc", "1000001", "-5"}) {
    host({std::string("ZELK_HOST_WRITE_JITTER_MAX_US=") + value}, "ZELK_HOST_WRITE_JITTER_MAX_US");
  }
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. It must be
  // refused rather than wrap round to 0.
  for (const char* value : {"", "x", "18446744073709551616"}) {
    host({std::string("ZELK_HOST_WRITE_JITTER_SEED=") + value}, "ZELK_HOST_WRITE_JITTER_SEED");
  }

  // With no settings at all this runner still fails, because it has no default graph.
  cases.push_back({"zelk-hardware-e2e", {}, "ZELK_GRAPH_TEST"});
  // Names must match exactly: "fanout" is accepted in other tests, but a capital letter or a
  // trailing space is not. A list of names is refused too.
  for (const char* value : {"", "Fanout", "fanout ", "all", "reduction,permutation"}) {
    cases.push_back({"zelk-hardware-e2e", {std::string("ZELK_GRAPH_TEST=") + value}, "ZELK_GRAPH_TEST"});
  }
  for (const char* value : {"", "x", "-1", "01", "18446744073709551616", "0x10"}) {
    cases.push_back({"zelk-randomized-e2e", {std::string("ZELK_RANDOM_SEED=") + value}, "ZELK_RANDOM_SEED"});
  }

  // Adds a valid output path so that the setting under test is the only thing wrong. The two cases
  // after this lambda bypass it because they test a missing and an empty path.
  auto gemm = [&](Settings settings, std::string named) {
    settings.push_back("ZELK_PROFILE_OUTPUT=" + profile_path());
    cases.push_back({"zelk-gemm-e2e", std::move(settings), std::move(named)});
  };
  cases.push_back({"zelk-gemm-e2e", {"ZELK_GEMM_DIMENSION=128"}, "ZELK_PROFILE_OUTPUT"});
  cases.push_back({"zelk-gemm-e2e", {"ZELK_PROFILE_OUTPUT="}, "ZELK_PROFILE_OUTPUT"});
  // "0128" is refused for its leading zero although 128 is valid.
  for (const char* value : {"", "0", "12", "304", "x", "0128"}) {
    gemm({std::string("ZELK_GEMM_DIMENSION=") + value}, "ZELK_GEMM_DIMENSION");
  }
  // "16,0" and "0,16" put the same out-of-range index in each position in turn, so a check on only
  // one coordinate would be caught.
  for (const char* value : {"", "1", "1,", ",1", "16,0", "0,16", "a,b", "1;1", "1,1,1"}) {
    gemm({std::string("ZELK_GEMM_SRAM_CHECK_BLOCK=") + value}, "ZELK_GEMM_SRAM_CHECK_BLOCK");
  }
  gemm({"ZELK_HOST_WRITE_JITTER_MAX_US="}, "ZELK_HOST_WRITE_JITTER_MAX_US");

  // A malformed fault value or card stops every runner, whichever runner or
  // card the value names.
  for (const char* runner :
       {"zelk-host-e2e", "zelk-hardware-e2e", "zelk-randomized-e2e", "zelk-gemm-e2e", "zelk-attention-f16-e2e"}) {
    // Five runners with nine values make 45 cases. A fault seed is checked even though these
    // launches ask for no flaky fault. The hardware runner gets no ZELK_GRAPH_TEST here, yet the
    // message must name the fault or card variable, so a missing graph must not be reported in its
    // place.
    for (const char* setting :
         {"ZELK_EMULATOR_FAULT=zelk-host-e2e=explode", "ZELK_EMULATOR_FAULT=zelk-host-e2e@x=corrupt",
          "ZELK_EMULATOR_FAULT=zelk-host-e2e=flaky:1.5", "ZELK_EMULATOR_FAULT=zelk-host-e2e=slow:2",
          "ZELK_EMULATOR_FAULT=zelk-gemm-e2e=slow:0.5", "ZELK_EMULATOR_FAULT_SEED=x",
          "ZELK_EMULATOR_FAULT_SEED=", "ZELK_CARD_ID=card1", "ZELK_CARD_ID="}) {
      Settings settings{setting};
      if (std::string(runner) == "zelk-gemm-e2e") settings.push_back("ZELK_PROFILE_OUTPUT=" + profile_path());
      // Cuts at the first '=', since a fault value contains another:
      // "ZELK_EMULATOR_FAULT=zelk-host-e2e=explode" gives "ZELK_EMULATOR_FAULT".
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
  // All GEMM cases with a usable path share this one, so a single check after the loop shows that
  // none of them wrote a profile before being refused.
  EXPECT_FALSE(fs::exists(profile_path()));
}

// One fault and the ending it must cause. With exit_code -1 only `signal` is compared; otherwise
// `signal` is ignored.
struct FaultCase {
  std::string runner;
  Settings settings;
  std::string fault;
  int exit_code;  // -1: must die by `signal`
  int signal;
};

// Compares each runner's ending with the one its fault asks for. The exit faults include 0 and
// 255, the two ends of what a wait status can carry. The last two cases name only other runners,
// so this one must finish normally with 0.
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
      {"zelk-hardware-e2e", graph, "zelk-host-e2e=hang;zelk-randomized-e2e=flaky:1;zelk-gemm-e2e=slow:2", 0, 0},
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
    // A corrupt run must fail through the runner's own comparison, so the report has to give the
    // tile and both values, not just exit code 1.
    if (c.fault.ends_with("=corrupt")) {
      EXPECT_NE(result.err.find(": wrong result: "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("first mismatch: tile "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("expected "), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("actual "), std::string::npos) << result.err;
    }
  }
}

// Repeats one launch with the fault bound to card 1 and changes only ZELK_CARD_ID. The run without
// a card is the reference that the healthy cards are compared with.
TEST_F(Runners, AFaultOnOneCardShowsOnThatCardOnlyAndTheCardIsNamed) {
  const std::vector<std::pair<std::string, Settings>> runners = {
      {"zelk-host-e2e", {"ZELK_HOST_TEST_TILES=1471,274", "ZELK_HOST_TEST_BYTES=64"}},
      {"zelk-hardware-e2e", {"ZELK_GRAPH_TEST=reduction"}},
      {"zelk-randomized-e2e", {"ZELK_RANDOM_SEED=7640891576956012809"}},
      {"zelk-gemm-e2e", gemm_settings()},
      {"zelk-attention-f16-e2e", {}},
  };
  for (const auto& [runner, base] : runners) {
    // The fault entry is the same for every card, so a difference between these runs comes from
    // the card number alone.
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
      // The card label goes in right after the runner's name and the rest must match byte for
      // byte: "zelk-host-e2e: ok: ..." becomes "zelk-host-e2e [card 0]: ok: ...". Success output
      // that varied from run to run, such as a timing, would break this.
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
  // Comparing the whole text also shows that the runner printed nothing else on stderr.
  EXPECT_EQ(exited.err,
            "zelk-hardware-e2e [card 3]: ZELK_EMULATOR_FAULT asks for exit code 7; exiting without running\n");
}

// The state letter of /proc/PID/stat: "S" while it sleeps in a wait.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a ')', so the search
  // is for the last one. The state follows it and a space: "12 (a) b) S 1" gives 'S'. If the
  // process is gone the file cannot be read, the line stays empty and the result is '?'.
  const std::size_t end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?' : line[end_of_name + 2];
}

// Looks every 5 ms until the state is 'S'. The state is read before the deadline is checked, so
// even a zero limit gets one look. A process may also sleep briefly while starting up, so the
// caller should first know that it has reached its wait.
bool sleeps_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_state(pid) != 'S') {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Follows each hanging runner through a fixed order: its message, the sleep, proof that it stays
// alive, then the signal. The wait status must carry that same signal, so a runner that caught it
// and exited by itself would fail the test.
TEST_F(Runners, AHangSleepsUntilASignalEndsItAsItWouldEndAnyRunner) {
  struct Case {
    std::string runner;
    Settings settings;
    int signal;  // what the time limit, or a person, sends
  };
  const std::vector<Case> cases = {
      {"zelk-host-e2e", {"ZELK_EMULATOR_FAULT=zelk-host-e2e=hang"}, SIGTERM},
      {"zelk-hardware-e2e", {"ZELK_GRAPH_TEST=fanout", "ZELK_EMULATOR_FAULT=zelk-hardware-e2e=hang"}, SIGKILL},
      {"zelk-attention-f16-e2e", {"ZELK_CARD_ID=2", "ZELK_EMULATOR_FAULT=zelk-attention-f16-e2e@2=hang"}, SIGINT},
      {"zelk-gemm-e2e",
       [&] {
         Settings gemm = gemm_settings();
         gemm.push_back("ZELK_EMULATOR_FAULT=zelk-gemm-e2e=hang");
         return gemm;
       }(),
       SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runner + " " + ::testing::PrintToString(c.settings) + " ended by " + strsignal(c.signal));
    auto runner = start(c.runner, c.settings);
    // Only the attention case sets ZELK_CARD_ID, so only its message carries a card. Another case
    // with a card needs its label added here.
    const std::string label = c.runner + (c.runner == "zelk-attention-f16-e2e" ? " [card 2]" : "");
    EXPECT_EQ(zelk_testing::wait_for_stderr_line(*runner, 10s),
              label + ": ZELK_EMULATOR_FAULT asks for a hang; waiting until a signal ends it\n");
    // Asleep in a wait, not spinning: a busy loop would stay runnable ("R").
    EXPECT_TRUE(sleeps_within(runner->pid(), 10s)) << "state " << process_state(runner->pid());
    // An empty result means the child is still running. Checking this before the signal is sent
    // keeps an early end from being taken for the signal's work.
    EXPECT_FALSE(runner->wait_for(50ms).has_value()) << "it ended by itself";
    runner->signal(c.signal);
    const auto status = runner->wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "still running after " << strsignal(c.signal);
    // This is the raw wait status, so it has to be taken apart with the wait macros.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
    EXPECT_EQ(runner->out(), "");
  }
  EXPECT_FALSE(fs::exists(profile_path()));

  // Like the other faults, a hang waits for the settings to be valid: a
  // malformed one ends the runner at once.
  auto malformed = start("zelk-host-e2e", {"ZELK_HOST_TEST_TILE=1472", "ZELK_EMULATOR_FAULT=zelk-host-e2e=hang"});
  // Had the hang come before the check of the settings, this wait would run out its ten seconds
  // and return empty.
  const auto status = malformed->wait_for(10s);
  ASSERT_TRUE(status.has_value()) << malformed->err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "wait status " << *status;
  EXPECT_TRUE(malformed->err().starts_with("zelk-host-e2e: ZELK_HOST_TEST_TILE=\"1472\": ")) << malformed->err();
}

TEST_F(Runners, AFlakyRunnerFailsAsItsSeedDrawsAndPrintsTheSeed) {
  // Seed 1 draws 0.714137 and seed 2 draws 0.253789 (flaky_draw_test.cc pins
  // the draw): a run fails when its draw lies below P.
  const std::string fault = "ZELK_EMULATOR_FAULT=";
  const std::string seed = "ZELK_EMULATOR_FAULT_SEED=";
  // The probability, seed and draw are kept as text because they must appear in the message
  // exactly as written here. `label` is the runner's name as printed, with the card when one is
  // set.
  struct Case {
    std::string runner;
    Settings settings;
    std::string label;
    std::string probability;
    std::string seed;
    std::string draw;
    bool fails;
  };
  const Settings host = {"ZELK_HOST_TEST_TILES=1471,274", "ZELK_HOST_TEST_BYTES=64"};
  const Settings randomized = {"ZELK_RANDOM_SEED=2"};
  // The draw depends on the seed and not on the runner: seed 2 gives 0.253789 for the host,
  // randomized and GEMM runners alike. Changing how the draw is made means changing every row, not
  // just one.
  const std::vector<Case> cases = {
      {"zelk-host-e2e", host, "zelk-host-e2e", "0.5", "1", "0.714137", false},
      {"zelk-host-e2e", host, "zelk-host-e2e", "0.5", "2", "0.253789", true},
      // The draw is compared exactly: equal to P is not below it.
      {"zelk-host-e2e", host, "zelk-host-e2e", "0.714137", "1", "0.714137", false},
      {"zelk-host-e2e", host, "zelk-host-e2e", "0.714138", "1", "0.714137", true},
      {"zelk-host-e2e", host, "zelk-host-e2e", "0", "2", "0.253789", false},
      {"zelk-host-e2e", host, "zelk-host-e2e", "1", "1", "0.714137", true},
      // ZELK_RANDOM_SEED is the randomized runner's graph, not the draw's seed.
      {"zelk-randomized-e2e", randomized, "zelk-randomized-e2e", "0.5", "2", "0.253789", true},
      {"zelk-randomized-e2e", randomized, "zelk-randomized-e2e", "0.5", "1", "0.714137", false},
      {"zelk-gemm-e2e", gemm_settings(), "zelk-gemm-e2e", "0.25", "2", "0.253789", false},
      {"zelk-gemm-e2e", gemm_settings(), "zelk-gemm-e2e", "0.75", "2", "0.253789", true},
      {"zelk-attention-f16-e2e", {"ZELK_CARD_ID=4"}, "zelk-attention-f16-e2e [card 4]", "0.9", "1", "0.714137", true},
  };
  for (const Case& c : cases) {
    const std::string entry = c.runner + "=flaky:" + c.probability;
    SCOPED_TRACE(entry + " with seed " + c.seed);
    Settings settings = c.settings;
    settings.push_back(fault + entry);
    settings.push_back(seed + c.seed);
    const ProcessResult result = run(c.runner, settings);
    const std::string drawn = c.label + ": ZELK_EMULATOR_FAULT asks to fail with probability " + c.probability +
                              ": seed " + c.seed + " from ZELK_EMULATOR_FAULT_SEED drew " + c.draw + ", so this run ";
    // A spared run still prints its draw on stderr, unlike an ordinary success, which leaves
    // stderr empty.
    if (!c.fails) {
      EXPECT_TRUE(result.exited && result.exit_code == 0) << describe(result);
      EXPECT_EQ(result.err, drawn + "is left alone\n");
      EXPECT_TRUE(result.out.starts_with(c.label + ": ok: ")) << result.out;
      continue;
    }
    // It fails as the corrupt fault does, after the line with the seed.
    Settings corrupt = c.settings;
    // A plain corrupt run of the same settings supplies the expected error text. The comparison is
    // exact, so the corruption has to hit the same place with the same values each time.
    corrupt.push_back(fault + c.runner + "=corrupt");
    const ProcessResult corrupted = run(c.runner, corrupt);
    ASSERT_TRUE(corrupted.exited && corrupted.exit_code == 1) << describe(corrupted);
    EXPECT_TRUE(result.exited && result.exit_code == 1) << describe(result);
    EXPECT_EQ(result.err, drawn + "fails\n" + corrupted.err);
    EXPECT_EQ(result.out, "");
  }

  // Without the variable the seed comes from the clock, differs from run to
  // run, and set as the variable repeats the run.
  auto clock_seeded = [&] {
    // The exit code is not checked here, because at probability 0.5 either ending is right. The
    // caller gets the result to compare with a repeat.
    const ProcessResult result = run("zelk-host-e2e", {fault + "zelk-host-e2e=flaky:0.5"});
    const std::string prefix = "zelk-host-e2e: ZELK_EMULATOR_FAULT asks to fail with probability 0.5: seed ";
    EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
    // Takes the text between the prefix and the next space: from "... seed 42 from the clock" it
    // returns "42".
    const std::string drawn_seed =
        result.err.substr(prefix.size(), result.err.find(' ', prefix.size()) - prefix.size());
    EXPECT_NE(result.err.find(" from the clock drew "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" (ZELK_EMULATOR_FAULT_SEED=" + drawn_seed + " repeats it)\n"), std::string::npos)
        << result.err;
    return std::pair{drawn_seed, result};
  };
  const auto [first_seed, first] = clock_seeded();
  const auto [second_seed, second] = clock_seeded();
  EXPECT_NE(first_seed, second_seed);
  const ProcessResult repeated = run("zelk-host-e2e", {fault + "zelk-host-e2e=flaky:0.5", seed + first_seed});
  EXPECT_EQ(repeated.exit_code, first.exit_code) << describe(repeated);
  // Cuts out the part both forms of the message share, from " drew " up to the hint in
  // parentheses, such as " drew 0.253789, so this run fails". The repeated run names the variable
  // as its source and has no hint, so its line must end right after this part.
  const std::size_t drew = first.err.find(" drew ");
  const std::string same_draw = first.err.substr(drew, first.err.find(" (ZELK_EMULATOR_FAULT_SEED=") - drew);
  EXPECT_TRUE(repeated.err.starts_with("zelk-host-e2e: ZELK_EMULATOR_FAULT asks to fail with probability 0.5: seed " +
                                       first_seed + " from ZELK_EMULATOR_FAULT_SEED" + same_draw + "\n"))
      << repeated.err << " after " << first.err;
}

// Adds a decoder from outside the emulator, so the profile is checked against the schema by an
// independent reader. decode() feeds whatever is at profile_path() to the tool's standard input,
// so a runner must have written the file first.
class GemmProfile : public Runners {
 protected:
  ProcessResult decode() const {
    return zelk_testing::run_process({.program = ZELK_TEST_CAPNP_TOOL,
                                      .arguments = {"decode", ZELK_TEST_PROFILE_SCHEMA, "Profile"},
                                      .environment = {"PATH=/usr/bin:/bin"},
                                      .stdin_path = profile_path()});
  }
};

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The needles used below cannot overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(GemmProfile, TheOfficialCapnpToolDecodesEveryTileAndKind) {
  const ProcessResult runner = run("zelk-gemm-e2e", gemm_settings());
  ASSERT_TRUE(runner.exited && runner.exit_code == 0) << describe(runner);
  const ProcessResult decoded = decode();
  // The decoded text covers 1472 tiles, so failure messages show only its beginning.
  ASSERT_TRUE(decoded.exited && decoded.exit_code == 0) << describe(decoded).substr(0, 4000);
  EXPECT_TRUE(decoded.out.starts_with("( schemaVersion = 3,\n  clockHz = 1330000000,")) << decoded.out.substr(0, 200);
  EXPECT_EQ(occurrences(decoded.out, "physicalTile = "), 1472U);
  EXPECT_NE(decoded.out.find("physicalTile = 1471,"), std::string::npos);
  // The comma after the kind makes the match end with the whole word, so a longer name with the
  // same start would not be counted.
  for (const char* kind : {"exchange", "compute", "synchronization", "idle"}) {
    EXPECT_GT(occurrences(decoded.out, std::string("kind = ") + kind + ","), 0U) << kind;
  }
}

// Goes through three groups of faults at the same path: profiles lacking one kind, no profile at
// all, and scaled cycle counts. In each of them the runner must still end with 0, since these
// faults alter only the file and not the computed result.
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
    // Leaving out a kind must remove samples, not tiles, so the tile count stays at 1472.
    EXPECT_EQ(occurrences(decoded.out, "physicalTile = "), 1472U);
    EXPECT_EQ(occurrences(decoded.out, "samples = ["), 1472U);  // no tile without samples
  }

  // The loop above left a profile here, which would make the no-profile check fail whatever the
  // runner did.
  fs::remove(profile_path());
  Settings settings = gemm_settings();
  settings.push_back("ZELK_EMULATOR_FAULT=zelk-gemm-e2e=no-profile");
  const ProcessResult runner = run("zelk-gemm-e2e", settings);
  EXPECT_TRUE(runner.exited && runner.exit_code == 0) << describe(runner);
  EXPECT_FALSE(fs::exists(profile_path()));

  // slow:F writes the profile (gemm_profile_checks_test.cc reads it) and says
  // that its cycles are not the card's.
  const ProcessResult normal = run("zelk-gemm-e2e", gemm_settings());
  ASSERT_TRUE(normal.exited && normal.exit_code == 0) << describe(normal);
  // Starts from a fresh list because `settings` still holds the no-profile fault.
  settings = gemm_settings();
  settings.push_back("ZELK_EMULATOR_FAULT=zelk-gemm-e2e=slow:2.5");
  const ProcessResult slowed = run("zelk-gemm-e2e", settings);
  EXPECT_TRUE(slowed.exited && slowed.exit_code == 0) << describe(slowed);
  // Drops the final newline of the normal output and continues the same line with the note about
  // the factor. Everything before the note, the path included, must be equal in both runs.
  EXPECT_EQ(slowed.out, normal.out.substr(0, normal.out.size() - 1) +
                            ", every cycle count in it multiplied by 2.5, as ZELK_EMULATOR_FAULT asks\n");
  EXPECT_EQ(slowed.err, "");
}

// The parent directory "missing" does not exist, so opening the file must fail. Exit code 3 keeps
// this apart from a wrong result (1) and a malformed setting (2).
TEST_F(GemmProfile, AnUnwritableProfilePathFailsTheRunner) {
  const ProcessResult runner =
      run("zelk-gemm-e2e", {"ZELK_PROFILE_OUTPUT=" + scratch_.file("missing/profile.capnp").string()});
  EXPECT_TRUE(runner.exited && runner.exit_code == 3) << describe(runner);
  EXPECT_NE(runner.err.find("Io: write the cycle profile"), std::string::npos) << runner.err;
  // TMPDIR points here too, so an empty directory shows that the runner neither created "missing"
  // nor left a temporary file behind.
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
}

}  // namespace
}  // namespace zelk_emulator
