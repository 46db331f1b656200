/*
 * Checks how runner programs are launched and how their results become failure messages. The
 * fixture points a probe program at a scratch directory through the environment; the probe's
 * launch record is then read back to see the arguments, directory and variables it received. Other
 * tests compare the exact text of a ScenarioFailure. The environment is process-wide, so the
 * fixture clears the variables it uses after each test.
 */
#include "zelk/runtime/launch.h"
#include "zelk/runtime/runners.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scenario_failure.h"
#include "zelk/testing/probe_record.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_runtime {
namespace {

using zelk_testing::ProbeLaunch;
using zelk_testing::read_probe_launches;

// Returns a marker text when nothing is thrown, so a missing failure shows up as a plain mismatch
// in the caller's comparison. Exceptions of other types pass through to the test framework.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ScenarioFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

// The label is quoted inside the message, and the rest depends on how the process ended: exit
// code, or signal number with its name, plus a suffix when a core was dumped.
TEST(RequireSuccess, ReturnsOnExitZeroAndOtherwiseGivesTheVerdictMessage) {
  struct Case {
    ExitStatus status;
    std::string message;
  };
  const Case cases[] = {
      {ExitStatus::exited(1), "hardware capability \"remote-tile H2D and D2H\" failed with exit status: 1"},
      {ExitStatus::exited(255), "hardware capability \"remote-tile H2D and D2H\" failed with exit status: 255"},
      {ExitStatus::signaled(9, false),
       "hardware capability \"remote-tile H2D and D2H\" failed with signal: 9 (SIGKILL)"},
      {ExitStatus::signaled(11, true),
       "hardware capability \"remote-tile H2D and D2H\" failed with signal: 11 (SIGSEGV) (core dumped)"},
  };
  EXPECT_NO_THROW(require_success("remote-tile H2D and D2H", ExitStatus::exited(0)));
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { require_success("remote-tile H2D and D2H", c.status); }), c.message);
  }
}

TEST(QuotedLabel, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(quoted_label("64-KiB high-address H2D and D2H"), "\"64-KiB high-address H2D and D2H\"");
  EXPECT_EQ(quoted_label("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length of 8 keeps the NUL and the escape byte after it; a view built from the
  // literal alone would stop at the NUL.
  EXPECT_EQ(quoted_label(std::string_view("x\ny\tz\r\0\x1b", 8)), "\"x\\ny\\tz\\r\\0\\u{1b}\"");
}

class RunnerCommandTest : public ::testing::Test {
 protected:
  // The launched program inherits this variable. Each test has its own fixture object and so its
  // own directory, which lets only_launch count the launches of that test alone.
  void SetUp() override { setenv("ZELK_PROBE_RECORD_DIR", records_.path().c_str(), 1); }
  void TearDown() override {
    // These are cleared even if a test did not set them, which is harmless, so that no value leaks
    // into the launches of later tests.
    unsetenv("ZELK_PROBE_RECORD_DIR");
    unsetenv("ZELK_PROBE_ACTION");
    unsetenv("ZELK_TEST_HOST_WRITE_JITTER_MAX_US");
    unsetenv("ZELK_TEST_HOST_WRITE_JITTER_SEED");
    unsetenv("ZELK_HOST_TEST_BYTES");
  }
  ProbeLaunch only_launch() {
    auto launches = read_probe_launches(records_.path());
    EXPECT_EQ(launches.size(), 1U);
    // EXPECT_EQ does not stop the test, so an empty list must be handled here; front() on it would
    // be undefined.
    return launches.empty() ? ProbeLaunch{} : launches.front();
  }

  zelk_testing::ScratchDirectory records_;
};

TEST_F(RunnerCommandTest, RunnerGetsItsPathAloneAndTheEnvironmentWithSettingsOnTop) {
  // The inherited 999 must lose to the command's own settings, of which 128 comes last.
  setenv("ZELK_HOST_TEST_BYTES", "999", 1);
  RunnerCommand command(runner_path(GRAPH_RUNNER));
  command.set("ZELK_HOST_TEST_BYTES", "64");
  command.set("ZELK_GRAPH_TEST", "fanout");
  command.set("ZELK_HOST_TEST_BYTES", "128");  // the later value wins
  EXPECT_TRUE(launch(command, "launch graph test runner").success());

  const ProbeLaunch launch = only_launch();
  EXPECT_EQ(launch.argv, std::vector<std::string>{runner_path(GRAPH_RUNNER).string()});
  EXPECT_TRUE(runner_path(GRAPH_RUNNER).is_absolute());
  EXPECT_EQ(launch.cwd, std::filesystem::current_path().string());
  // Exactly one entry may remain: with duplicates, the value seen would depend on how the program
  // searches its environment.
  EXPECT_EQ(launch.occurrences("ZELK_HOST_TEST_BYTES"), 1U);
  EXPECT_EQ(launch.variable("ZELK_HOST_TEST_BYTES"), "128");
  EXPECT_EQ(launch.variable("ZELK_GRAPH_TEST"), "fanout");
  EXPECT_EQ(launch.variable("PATH"), std::string(getenv("PATH")));
}

TEST_F(RunnerCommandTest, JitterSettingsAreForwardedByteForByteWhenPresent) {
  // Set but empty still counts as present, so it must be forwarded as an empty value.
  setenv("ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "", 1);
  // These bytes are not valid UTF-8, so any text conversion on the way would change them.
  setenv("ZELK_TEST_HOST_WRITE_JITTER_SEED", "\xff\xfe", 1);
  RunnerCommand command(runner_path(HOST_EXCHANGE_RUNNER));
  command.set("ZELK_HOST_TEST_TILE", "3");
  // Reads the names with TEST in them and adds settings under the names without it, after the tile
  // setting already there.
  configure_host_write_jitter(command);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ZELK_HOST_TEST_TILE", "3"},
      {"ZELK_HOST_WRITE_JITTER_MAX_US", ""},
      {"ZELK_HOST_WRITE_JITTER_SEED", "\xff\xfe"},
  };
  EXPECT_EQ(command.settings(), expected);

  // The seed is still set from above, which shows that each variable is forwarded independently of
  // the other.
  unsetenv("ZELK_TEST_HOST_WRITE_JITTER_MAX_US");
  RunnerCommand seed_only(runner_path(HOST_EXCHANGE_RUNNER));
  configure_host_write_jitter(seed_only);
  EXPECT_EQ(seed_only.settings(),
            (std::vector<std::pair<std::string, std::string>>{{"ZELK_HOST_WRITE_JITTER_SEED", "\xff\xfe"}}));
}

// A nonzero exit and a death by signal both come back as values; require_success would throw for
// either.
TEST_F(RunnerCommandTest, HostTestReturnsTheStatusWithoutJudgingIt) {
  setenv("ZELK_PROBE_ACTION", "exit:3", 1);
  EXPECT_EQ(host_test({}), ExitStatus::exited(3));
  setenv("ZELK_PROBE_ACTION", "signal:9", 1);
  EXPECT_EQ(host_test({}), ExitStatus::signaled(9, false));
}

// No program starts here, so the probe fixture is not needed. The system error follows the
// caller's message: 2 for a path that does not exist, 13 for a file that exists but may not be
// executed.
TEST(Launch, FailureToStartGivesTheLaunchMessageAndTheSystemError) {
  const std::string missing =
      failure_of([] { launch(RunnerCommand("/nonexistent/zelk-host-e2e"), "launch host exchange test runner"); });
  EXPECT_EQ(missing, "launch host exchange test runner: No such file or directory (os error 2)");

  const zelk_testing::ScratchDirectory scratch;
  const std::filesystem::path not_a_program = scratch.write_text("not-executable", "");
  const std::string not_executable =
      failure_of([&] { launch(RunnerCommand(not_a_program), "launch randomized hardware test runner"); });
  EXPECT_EQ(not_executable, "launch randomized hardware test runner: Permission denied (os error 13)");
}

TEST(FailUnexpected, PrefixesTheDiagnostic) {
  // The diagnostic text is appended unchanged after the prefix.
  EXPECT_EQ(failure_of([] { fail_unexpected("Tile(1472)"); }), "unexpected error: Tile(1472)");
}

}  // namespace
}  // namespace zelk_runtime
