// Black-box tests of the probe build under signals and the time limit: the
// runner gets the signal, nothing outlives the suite, the suite ends the way
// it was told to, and the reports say what ran and what did not.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probe_suite.h"
#include "zelk/testing/background_process.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_runtime::testing {
namespace {

using namespace std::chrono_literals;
using zelk_testing::BackgroundProcess;
using zelk_testing::become_child_subreaper;
using zelk_testing::read_file;
using zelk_testing::run_process;
using zelk_testing::ScratchDirectory;
using zelk_testing::wait_for_lines;
using zelk_testing::wait_until_gone;

// Bounds for waits that only run out when the suite misbehaves.
constexpr auto STUCK_AFTER = 30s;

// Three scenarios in registry order; the runner of the first is the one the
// tests make hang.
const std::vector<std::string> SCENARIOS = {"--exact", "all_tile_reduction_works", "direct_multicast_works",
                                            "flash_attention_matches_host_softmax_across_encoder_shapes"};

std::string describe_status(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return fmt::format("signal {}", WTERMSIG(*status));
  return fmt::format("exit {}", WEXITSTATUS(*status));
}

class SuiteInterruptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_child_subreaper(); }

  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }

  // The probe build, with its graph runner hanging until a signal ends it
  // and recording the signals it gets.
  Environment hanging_graph_runner() const {
    return {{"ZELK_TEST_THREADS", "1"},
            {"TMPDIR", scratch_.path().string()},
            {"ZELK_CARD_LOCK_FILE", path("card.lock").string()},
            {"ZELK_PROBE_ACTION", "hang"},
            {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"},
            {"ZELK_PROBE_STARTED_FILE", path("started").string()},
            {"ZELK_PROBE_SIGNAL_FILE", path("signals").string()}};
  }

  // Starts the suite and waits until its runner is alive; returns the runner's pid.
  pid_t start(std::unique_ptr<BackgroundProcess>& suite, std::vector<std::string> arguments,
              const Environment& environment) {
    suite = std::make_unique<BackgroundProcess>(probe_suite(arguments, environment, scratch_.path()));
    const auto started = wait_for_lines(path("started"), 1, STUCK_AFTER);
    if (started.empty()) {
      ADD_FAILURE() << "the runner never started: " << suite->out() << suite->err();
      return 0;
    }
    return std::stoi(started.front());
  }

  ScratchDirectory scratch_;
};

TEST_F(SuiteInterruptTest, AnInterruptReachesTheRunnerEndsTheSuiteByItAndEveryReportSaysWhatDidNotRun) {
  struct Case {
    int signal;
    std::string format;
    std::vector<std::string> stdout_lines;  // each somewhere on stdout
  };
  const std::string message_of =
      "interrupted by {} while hardware capability \\\"all-tile reduction graph\\\" was running";
  const Case cases[] = {
      {SIGINT,
       "pretty",
       {"test direct_multicast_works ... not run\n",
        "test flash_attention_matches_host_softmax_across_encoder_shapes ... not run\n",
        "interrupted by SIGINT while hardware capability \"all-tile reduction graph\" was running\n",
        "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 17 filtered out; 2 not run; "}},
      {SIGTERM,
       "json",
       {"{\"type\":\"test\",\"name\":\"direct_multicast_works\",\"event\":\"not_run\",\"reason\":\"interrupted\"}\n",
        "\"message\":\"" + fmt::format(fmt::runtime(message_of), "SIGTERM") + "\"}\n",
        "\"filtered_out\":17,\"not_run\":2,\"interrupted_by\":\"SIGTERM\","}},
      {SIGHUP, "terse", {"running 3 tests\nFnn\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::filesystem::remove(path("started"));
    std::filesystem::remove(path("signals"));
    std::filesystem::remove(path("child"));
    const auto report = path("report.xml");
    std::ofstream(report) << "the previous report";

    std::unique_ptr<BackgroundProcess> suite;
    std::vector<std::string> arguments = SCENARIOS;
    arguments.insert(arguments.end(), {"--format", c.format, "--junit-xml", report.string()});
    Environment environment = hanging_graph_runner();
    // The runner's own child, in the runner's process group.
    environment["ZELK_PROBE_CHILD_FILE"] = path("child").string();
    const pid_t runner = start(suite, arguments, environment);
    ASSERT_NE(runner, 0);
    const auto child = wait_for_lines(path("child"), 1, STUCK_AFTER);
    ASSERT_EQ(child.size(), 1U);
    EXPECT_EQ(::getpgid(std::stoi(child.front())), runner) << "the runner leads a process group of its own";
    // The previous report survives while the run goes on.
    EXPECT_EQ(read_file(report), "the previous report");

    suite->signal(c.signal);
    EXPECT_EQ(describe_status(suite->wait_for(STUCK_AFTER)), fmt::format("signal {}", c.signal));
    EXPECT_EQ(wait_for_lines(path("signals"), 1, 0ms), std::vector<std::string>{std::to_string(c.signal)})
        << "the runner gets the suite's signal, once";
    EXPECT_TRUE(wait_until_gone(runner, 0ms)) << "the runner outlived its suite";
    EXPECT_TRUE(wait_until_gone(std::stoi(child.front()), STUCK_AFTER)) << "the signal reached the runner's group";

    const std::string out = suite->out();
    for (const std::string& line : c.stdout_lines) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\nnot in:\n" << out;
    }
    const std::string xml = read_file(report);
    const std::string interrupted = fmt::format(
        "<failure message=\"interrupted by {0} while hardware capability &quot;all-tile reduction graph&quot; "
        "was running\" type=\"interrupted\">interrupted by {0} while hardware capability \"all-tile reduction "
        "graph\" was running</failure>",
        c.signal == SIGINT    ? "SIGINT"
        : c.signal == SIGTERM ? "SIGTERM"
                              : "SIGHUP");
    EXPECT_NE(xml.find(interrupted), std::string::npos) << xml;
    for (const std::string name :
         {"direct_multicast_works", "flash_attention_matches_host_softmax_across_encoder_shapes"}) {
      EXPECT_NE(
          xml.find(fmt::format("name=\"{}\" time=\"0.000\">\n      <skipped message=\"not run: interrupted\"/>", name)),
          std::string::npos)
          << xml;
    }
    EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"2\""), std::string::npos) << xml;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch_.path())) ++entries;
    EXPECT_EQ(entries, 5U) << "card.lock, started, signals, child, report.xml: no temporary report left";
  }
}

TEST_F(SuiteInterruptTest, ARunnerThatIgnoresTheInterruptIsKilledAfterTheGracePeriodOrASecondInterrupt) {
  struct Case {
    std::string grace;
    bool second_interrupt;
  };
  const Case cases[] = {{"0.3", false}, {"600", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grace);
    std::filesystem::remove(path("started"));
    std::filesystem::remove(path("signals"));
    Environment environment = hanging_graph_runner();
    environment["ZELK_PROBE_IGNORE_SIGTERM"] = "1";
    std::unique_ptr<BackgroundProcess> suite;
    std::vector<std::string> arguments = SCENARIOS;
    arguments.insert(arguments.end(), {"--kill-grace", c.grace});
    const pid_t runner = start(suite, arguments, environment);
    ASSERT_NE(runner, 0);

    suite->signal(SIGTERM);
    if (c.second_interrupt) {
      // Once the runner has shrugged off the first one.
      ASSERT_EQ(wait_for_lines(path("signals"), 1, STUCK_AFTER).size(), 1U);
      suite->signal(SIGTERM);
    }
    // Well before the 600 s grace period: the second interrupt did not wait for it.
    EXPECT_EQ(describe_status(suite->wait_for(STUCK_AFTER)), "signal 15");
    EXPECT_TRUE(wait_until_gone(runner, 0ms));
    EXPECT_NE(suite->out().find(
                  "interrupted by SIGTERM while hardware capability \"all-tile reduction graph\" was running\n"),
              std::string::npos)
        << suite->out();
  }
}

TEST_F(SuiteInterruptTest, ARunnerDoesNotOutliveASuiteKilledWithoutWarning) {
  std::unique_ptr<BackgroundProcess> suite;
  const pid_t runner = start(suite, SCENARIOS, hanging_graph_runner());
  ASSERT_NE(runner, 0);
  suite->signal(SIGKILL);
  EXPECT_EQ(describe_status(suite->wait_for(STUCK_AFTER)), "signal 9");
  EXPECT_TRUE(wait_until_gone(runner, 1s)) << "the runner is still alive a second after its suite was killed";
  ::kill(runner, SIGKILL);  // whatever happened, leave nothing behind
  wait_until_gone(runner, STUCK_AFTER);
}

TEST_F(SuiteInterruptTest, TheTimeLimitStopsARunnerWithEitherMessageAndTheNextScenarioStillRuns) {
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string message;
  };
  const std::string label = "hardware capability \"all-tile reduction graph\" timed out after ";
  // The limit applies to every runner: long enough for the quick ones, even
  // in a sanitizer build on a busy machine, and for the hanging one to be
  // ready for SIGTERM. Which of option and variable wins is checked where the
  // command line is parsed.
  const Case cases[] = {
      {{}, {{"ZELK_TEST_TIMEOUT", "1.5"}}, label + "1.5 s (runner stopped by SIGTERM)\n"},
      {{"--timeout", "1.5", "--kill-grace", "0.2"},
       {{"ZELK_PROBE_IGNORE_SIGTERM", "1"}},
       label + "1.5 s (runner killed by SIGKILL)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(path("started"));
    Environment environment = hanging_graph_runner();
    environment.erase("ZELK_PROBE_SIGNAL_FILE");
    environment.insert(c.environment.begin(), c.environment.end());
    std::vector<std::string> arguments = SCENARIOS;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    BackgroundProcess suite(probe_suite(arguments, environment, scratch_.path()));
    EXPECT_EQ(describe_status(suite.wait_for(STUCK_AFTER)), "exit 1");
    const std::string out = suite.out();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("test direct_multicast_works ... ok"), std::string::npos) << out;
    EXPECT_NE(out.find("test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 17 filtered out; finished"),
              std::string::npos)
        << out;
    const auto started = wait_for_lines(path("started"), 3, 0ms);
    EXPECT_EQ(started.size(), 3U);
    for (const std::string& runner : started) {
      EXPECT_TRUE(wait_until_gone(std::stoi(runner), 0ms)) << runner;
    }
  }
}

TEST_F(SuiteInterruptTest, MalformedTimeLimitsAreUsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--timeout", "soon"}, {}, "error: invalid --timeout value 'soon': "},
      {{}, {{"ZELK_TEST_TIMEOUT", "-5"}}, "error: invalid ZELK_TEST_TIMEOUT value '-5': "},
      {{"--kill-grace", "1.5s"}, {}, "error: invalid --kill-grace value '1.5s': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    Environment environment = c.environment;
    environment["ZELK_PROBE_STARTED_FILE"] = path("started").string();
    const auto result = run_process(probe_suite(c.arguments, environment, scratch_.path()));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with(c.first_line)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(path("started"))) << "nothing runs";
  }
}

TEST_F(SuiteInterruptTest, AKilledSuiteLeavesNoPartOfItsReportBehind) {
  std::filesystem::remove(path("report.xml"));
  std::unique_ptr<BackgroundProcess> suite;
  std::vector<std::string> arguments = SCENARIOS;
  arguments.insert(arguments.end(), {"--junit-xml", path("report.xml").string()});
  const pid_t runner = start(suite, arguments, hanging_graph_runner());
  ASSERT_NE(runner, 0);
  suite->signal(SIGKILL);
  EXPECT_EQ(describe_status(suite->wait_for(STUCK_AFTER)), "signal 9");
  EXPECT_TRUE(wait_until_gone(runner, 1s));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"card.lock", "started"}));
}

// The suite blocked in a write to a stdout nobody reads: the first interrupt
// cannot get its report out, the second ends it within a second all the same.
TEST_F(SuiteInterruptTest, ASecondInterruptEndsASuiteBlockedOnItsOutput) {
  scratch_.write_text("megabyte", std::string(1 << 20, 'x'));
  Environment environment = hanging_graph_runner();
  environment["ZELK_PROBE_STDOUT_BYTES"] = path("megabyte").string();
  environment.erase("ZELK_PROBE_SIGNAL_FILE");
  zelk_testing::Command command =
      probe_suite({"--exact", "all_tile_reduction_works", "--capture-runner-output", "--kill-grace", "600"},
                  environment, scratch_.path());
  command.stdout_mode = zelk_testing::ChildStdout::Stalled;
  BackgroundProcess suite(command);
  ASSERT_EQ(wait_for_lines(path("started"), 1, STUCK_AFTER).size(), 1U);
  std::this_thread::sleep_for(300ms);  // until the pipe is full and the suite blocked on it
  suite.signal(SIGTERM);
  EXPECT_EQ(describe_status(suite.wait_for(500ms)), "still running") << "the first interrupt cannot finish";
  const auto second = std::chrono::steady_clock::now();
  suite.signal(SIGTERM);
  EXPECT_EQ(describe_status(suite.wait_for(STUCK_AFTER)), "signal 15");
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s);
}

// With few descriptors every failed system call is an error: the suite ends,
// saying why, and never hangs or dies by a signal.
TEST_F(SuiteInterruptTest, FewDescriptorsMakeErrorsNeverAHang) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own and aborts without them";
#endif
  for (int limit = 4; limit <= 10; ++limit) {
    SCOPED_TRACE(limit);
    std::filesystem::remove(path("started"));
    std::vector<std::string> arguments = {
        fmt::format("--nofile={}", limit), "--", ZELK_PROBE_SUITE, "--test-threads", "2", "--junit-xml",
        path("report.xml").string()};
    arguments.insert(arguments.end(), SCENARIOS.begin(), SCENARIOS.end());
    Environment environment = hanging_graph_runner();
    environment.erase("ZELK_PROBE_ACTION");
    BackgroundProcess suite(probe_suite(arguments, environment, scratch_.path(), "/usr/bin/prlimit"));
    const std::string status = describe_status(suite.wait_for(STUCK_AFTER));
    // 1: a report could not be written; 3: a scenario could not be run.
    ASSERT_TRUE(status == "exit 0" || status == "exit 1" || status == "exit 3") << status;
    if (status != "exit 0") {
      const std::string said = suite.out() + suite.err();
      EXPECT_NE(said.find("Too many open files (os error 24)"), std::string::npos) << said;
    }
  }
}

TEST_F(SuiteInterruptTest, ARunnerThatEndsByItselfAfterTheTimeLimitsSigtermSaysSo) {
  Environment environment = hanging_graph_runner();
  environment.erase("ZELK_PROBE_SIGNAL_FILE");
  environment.erase("ZELK_PROBE_ACTION");
  environment["ZELK_PROBE_IGNORE_SIGTERM"] = "1";
  environment["ZELK_PROBE_SLEEP_MS"] = "1500";
  BackgroundProcess suite(
      probe_suite({"--exact", "all_tile_reduction_works", "--timeout", "0.3"}, environment, scratch_.path()));
  EXPECT_EQ(describe_status(suite.wait_for(STUCK_AFTER)), "exit 1");
  EXPECT_NE(suite.out().find("hardware capability \"all-tile reduction graph\" timed out after 0.3 s (runner ended "
                             "after SIGTERM)\n"),
            std::string::npos)
      << suite.out();
}

}  // namespace
}  // namespace zelk_runtime::testing

namespace zelk_runtime::testing {
namespace {

// An interrupt that comes before the suite handles interrupts (here one its
// parent left pending, the surest way to deliver it that early) still ends
// the run with its reports: every scenario not run, the JUnit file replaced.
TEST_F(SuiteInterruptTest, AnInterruptAtTheVeryStartStillWritesEveryReport) {
  std::ofstream(path("report.xml")) << "an earlier run's report";
  sigset_t interrupt;
  sigset_t saved;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupt, &saved), 0);
  BackgroundProcess suite(probe_suite(
      {"--exact", "all_tile_reduction_works", "direct_multicast_works", "--junit-xml", path("report.xml").string()},
      hanging_graph_runner(), scratch_.path()));
  suite.signal(SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
  const auto status = suite.wait_for(STUCK_AFTER);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status << suite.out() << suite.err();
  EXPECT_FALSE(std::filesystem::exists(path("started"))) << "no runner started";
  EXPECT_NE(suite.out().find("test all_tile_reduction_works ... not run\ntest direct_multicast_works ... not run\n"),
            std::string::npos)
      << suite.out();
  const std::string xml = read_file(path("report.xml"));
  EXPECT_NE(xml.find("tests=\"2\" failures=\"0\" errors=\"0\" skipped=\"2\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace zelk_runtime::testing
