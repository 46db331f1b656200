// Black-box tests of the probe build with runners that leave processes
// behind, that are stopped by job control, and that the terminal stops: what
// a runner leaves running is waited for before the next launch, reported
// with its scenario and never outlives the suite; Ctrl-Z stops the runner
// with the suite and the time limit waits meanwhile; a runner stopped for
// touching the terminal fails its scenario instead of hanging it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probe_suite.h"
#include "zelk/testing/background_process.h"
#include "zelk/testing/scratch_directory.h"
#include "zelk/testing/strict_json.h"

namespace zelk_runtime::testing {
namespace {

using namespace std::chrono_literals;
using zelk_testing::BackgroundProcess;
using zelk_testing::become_child_subreaper;
using zelk_testing::read_file;
using zelk_testing::ScratchDirectory;
using zelk_testing::wait_for_lines;
using zelk_testing::wait_for_stderr_line;
using zelk_testing::wait_until_gone;

constexpr auto STUCK_AFTER = 30s;

// The state letter of /proc/PID/stat ('T' stopped, 'S' sleeping), or '?'.
char process_state(pid_t pid) {
  std::string stat;
  try {
    stat = read_file(fmt::format("/proc/{}/stat", pid));
  } catch (const std::exception&) {
    return '?';
  }
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool wait_for_state(pid_t pid, char state) {
  const auto until = std::chrono::steady_clock::now() + STUCK_AFTER;
  while (process_state(pid) != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SuiteLeftoversTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_child_subreaper(); }

  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }

  Environment environment(Environment more = {}) const {
    more.emplace("ZELK_TEST_THREADS", "1");
    more.emplace("TMPDIR", scratch_.path().string());
    more.emplace("ZELK_CARD_LOCK_FILE", path("card.lock").string());
    more.emplace("ZELK_PROBE_STARTED_FILE", path("started").string());
    more.emplace("ZELK_PROBE_DAEMON_FILE", path("daemons").string());
    return more;
  }

  ScratchDirectory scratch_;
};

// A daemon (its own session, no descriptor of the runner's kept, so no card
// lock either) left by the first launch: the next launch, of the next
// scenario or of the same one, waits until it has ended.
TEST_F(SuiteLeftoversTest, TheNextLaunchWaitsForWhatTheLastRunnerLeftRunning) {
  struct Case {
    std::string description;
    std::vector<std::string> arguments;
    Environment environment;
    std::string scenario;  // whose runner leaves the daemon
    std::string name;      // the daemon's command name, as the runner's, cut to 15 bytes
  };
  const std::string go = "leave-daemon-until:" + path("go").string();
  const Case cases[] = {
      {"across scenarios",
       {"--exact", "all_tile_reduction_works", "direct_multicast_works"},
       {{"ZELK_PROBE_ACTION", go}, {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"}},
       "all_tile_reduction_works",
       "zelk-hardware-e"},
      {"across the launches of one scenario",
       {"--exact", "randomized_static_d2d_graphs_work"},
       {{"ZELK_PROBE_ACTION", go}, {"ZELK_PROBE_ACTION_WHEN", "ZELK_RANDOM_SEED=6504689122573243457"}},
       "randomized_static_d2d_graphs_work",
       "zelk-randomized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (const char* name : {"go", "started", "daemons"}) std::filesystem::remove(path(name));
    BackgroundProcess suite(probe_suite(c.arguments, environment(c.environment), scratch_.path()));
    const auto daemons = wait_for_lines(path("daemons"), 1, STUCK_AFTER);
    ASSERT_EQ(daemons.size(), 1U) << suite.out() << suite.err();
    const pid_t daemon = std::stoi(daemons.front());

    const std::string waiting = wait_for_stderr_line(suite, STUCK_AFTER);
    EXPECT_EQ(waiting, fmt::format("waiting for processes left running: pid {} ({}) of scenario {}\n", daemon, c.name,
                                   c.scenario));
    EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 1U) << "the next runner waits";
    scratch_.write_text("go", "");

    EXPECT_EQ(suite.wait_for(STUCK_AFTER), 0) << suite.out() << suite.err();
    EXPECT_NE(suite.out().find(fmt::format("\nleft running when their runners ended:\n    {}: pid {} ({})\n",
                                           c.scenario, daemon, c.name)),
              std::string::npos)
        << suite.out();
    EXPECT_EQ(suite.err(), waiting) << "said once";
  }
}

// A leftover that never ends is given the kill grace, then SIGTERM, when the
// suite ends; every report names it with its scenario.
TEST_F(SuiteLeftoversTest, NothingTheSuiteStartedOutlivesItAndEveryReportNamesIt) {
  BackgroundProcess suite(probe_suite(
      {"--exact", "all_tile_reduction_works", "--kill-grace", "0.2", "--format", "json", "--junit-xml",
       path("report.xml").string()},
      environment({{"ZELK_PROBE_ACTION", "leave-daemon-until:" + path("never").string()}}), scratch_.path()));
  EXPECT_EQ(suite.wait_for(STUCK_AFTER), 0) << suite.out() << suite.err();
  const auto daemons = wait_for_lines(path("daemons"), 1, 0ms);
  ASSERT_EQ(daemons.size(), 1U);
  const pid_t daemon = std::stoi(daemons.front());
  EXPECT_TRUE(wait_until_gone(daemon, 0ms)) << "the daemon outlived its suite";

  const std::string out = suite.out();
  EXPECT_NE(out.find(fmt::format("\"event\":\"ok\",\"exec_time\":")), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format(",\"leftovers\":[{{\"pid\":{},\"name\":\"zelk-hardware-e\"}}]}}\n", daemon)),
            std::string::npos)
      << out;
  const std::string xml = read_file(path("report.xml"));
  EXPECT_NE(xml.find(fmt::format("<system-err>left running when its runner ended: pid {} (zelk-hardware-e)\n"
                                 "</system-err>",
                                 daemon)),
            std::string::npos)
      << xml;
}

// A leftover that keeps the card past --lock-timeout makes the next launch an
// error (the card could not be had), not a wait for ever.
TEST_F(SuiteLeftoversTest, ALeftoverThatOutlastsTheLockTimeoutMakesTheNextLaunchAnError) {
  BackgroundProcess suite(probe_suite(
      {"--exact", "all_tile_reduction_works", "direct_multicast_works", "--lock-timeout", "0.5", "--kill-grace", "0.2"},
      environment({{"ZELK_PROBE_ACTION", "leave-daemon-until:" + path("never").string()},
                   {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"}}),
      scratch_.path()));
  EXPECT_EQ(suite.wait_for(STUCK_AFTER), 3 << 8) << suite.out() << suite.err();
  const auto daemons = wait_for_lines(path("daemons"), 1, 0ms);
  ASSERT_EQ(daemons.size(), 1U);
  const pid_t daemon = std::stoi(daemons.front());
  EXPECT_NE(suite.out().find(fmt::format("---- direct_multicast_works stdout ----\nprocesses left running by earlier "
                                         "runners did not end within 0.5 s: pid {} (zelk-hardware-e) of scenario "
                                         "all_tile_reduction_works\n",
                                         daemon)),
            std::string::npos)
      << suite.out();
  EXPECT_TRUE(wait_until_gone(daemon, 0ms)) << "the daemon outlived its suite";
}

TEST_F(SuiteLeftoversTest, CtrlZStopsTheRunnerWithTheSuiteAndTheTimeLimitWaitsForIt) {
  BackgroundProcess suite(probe_suite({"--exact", "all_tile_reduction_works", "--timeout", "2", "--kill-grace", "0.2"},
                                      environment({{"ZELK_PROBE_ACTION", "hang"}}), scratch_.path()));
  const auto started = wait_for_lines(path("started"), 1, STUCK_AFTER);
  ASSERT_EQ(started.size(), 1U);
  const pid_t runner = std::stoi(started.front());

  suite.signal(SIGTSTP);
  EXPECT_TRUE(wait_for_state(runner, 'T')) << "the runner was not stopped";
  EXPECT_TRUE(wait_for_state(suite.pid(), 'T')) << "the suite was not stopped";
  std::this_thread::sleep_for(2500ms);  // past the time limit, all of it stopped
  EXPECT_EQ(process_state(runner), 'T');

  suite.signal(SIGCONT);
  EXPECT_TRUE(wait_for_state(runner, 'S')) << "the runner was not continued";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(process_state(runner), 'S') << "the time limit counted the time the runner was stopped";

  EXPECT_EQ(suite.wait_for(STUCK_AFTER), 1 << 8) << suite.out() << suite.err();
  EXPECT_NE(suite.out().find("hardware capability \"all-tile reduction graph\" timed out after 2 s (runner stopped "
                             "by SIGTERM)\n"),
            std::string::npos)
      << suite.out();
}

TEST_F(SuiteLeftoversTest, ARunnerStoppedForTouchingTheTerminalFailsItsScenarioInsteadOfHangingIt) {
  struct Case {
    int signal;
    std::string message;
  };
  const std::string label = "hardware capability \"all-tile reduction graph\" stopped by ";
  const Case cases[] = {
      {SIGTTIN, label + "SIGTTIN: its runner tried to read from the terminal (runner killed by SIGKILL)\n"},
      {SIGTTOU,
       label +
           "SIGTTOU: its runner tried to write to the terminal or change its settings (runner killed by SIGKILL)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    BackgroundProcess suite(probe_suite({"--exact", "all_tile_reduction_works", "direct_multicast_works"},
                                        environment({{"ZELK_PROBE_ACTION", fmt::format("signal:{}", c.signal)},
                                                     {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"}}),
                                        scratch_.path()));
    EXPECT_EQ(suite.wait_for(STUCK_AFTER), 1 << 8) << suite.out() << suite.err();
    EXPECT_NE(suite.out().find(c.message), std::string::npos) << suite.out();
    EXPECT_NE(suite.out().find("test direct_multicast_works ... ok"), std::string::npos) << suite.out();
  }
}

}  // namespace
}  // namespace zelk_runtime::testing
