// Black-box tests of the probe build against the ways a lab gets two
// runners onto one card: two names for card 0, an inherited ZELK_CARD_ID,
// a lock file removed or renamed over while held, a leftover that closes
// its descriptors or hops from pid to pid, and a host out of descriptors
// while a leftover lives. Probe runners hold a lock per card while alive
// (ZELK_PROBE_CARD_LOCK_DIR) and exit 97 when another runner holds it, so
// any overlap fails a scenario.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probe_suite.h"
#include "zelk/testing/background_process.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/probe_record.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_runtime::testing {
namespace {

using namespace std::chrono_literals;
using zelk_testing::BackgroundProcess;
using zelk_testing::read_file;
using zelk_testing::read_probe_launches;
using zelk_testing::run_process;
using zelk_testing::ScratchDirectory;
using zelk_testing::wait_for_lines;
using zelk_testing::wait_for_stderr_line;

constexpr auto STUCK_AFTER = 60s;

const std::vector<std::string> SIX_SCENARIOS = {"all_tile_reduction_works",
                                                "direct_multicast_works",
                                                "all_tile_permutation_works",
                                                "multicast_receiver_can_send_in_same_phase",
                                                "sparse_compute_to_dense_exchange_works",
                                                "flash_attention_matches_host_softmax_across_encoder_shapes"};

std::vector<std::string> with_scenarios(std::vector<std::string> options, std::size_t count = 6) {
  options.push_back("--exact");
  options.insert(options.end(), SIX_SCENARIOS.begin(), SIX_SCENARIOS.begin() + static_cast<long>(count));
  return options;
}

// Alive and not a zombie waiting to be reaped.
bool really_alive(pid_t pid) {
  std::string stat;
  try {
    stat = read_file(fmt::format("/proc/{}/stat", pid));
  } catch (const std::exception&) {
    return false;
  }
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SuiteCardClaimsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zelk_testing::become_child_subreaper(); }

  SuiteCardClaimsTest() {
    std::filesystem::create_directory(records());
    std::filesystem::create_directory(path("card-locks"));
  }

  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }
  std::filesystem::path records() const { return path("records"); }

  Environment environment(Environment more = {}) const {
    more.emplace("TMPDIR", scratch_.path().string());
    more.emplace("ZELK_CARD_LOCK_FILE", path("card.lock").string());
    more.emplace("ZELK_PROBE_RECORD_DIR", records().string());
    more.emplace("ZELK_PROBE_CARD_LOCK_DIR", path("card-locks").string());
    more.emplace("ZELK_PROBE_STARTED_FILE", path("started").string());
    more.emplace("ZELK_PROBE_DAEMON_FILE", path("daemons").string());
    return more;
  }

  // The card each launch ran on, as its runner sees it: ZELK_CARD_ID, else 0.
  std::multiset<std::string> cards_launched_on() const {
    std::multiset<std::string> cards;
    for (const auto& launch : read_probe_launches(records()))
      cards.insert(launch.variable("ZELK_CARD_ID").value_or("0"));
    return cards;
  }

  ScratchDirectory scratch_;
};

// Without a card list the suite claims card 0, the card its runners use, by
// the same claim a suite with a list takes for card 0; an inherited
// ZELK_CARD_ID names the card instead.
TEST_F(SuiteCardClaimsTest, ASuiteWithoutAListClaimsTheCardItsRunnersUse) {
  struct Case {
    std::string description;
    Environment without_list;
    std::string cards;
  };
  const Case cases[] = {
      {"card 0, beside --cards 0,1", {}, "0,1"},
      {"an inherited ZELK_CARD_ID=3, beside --cards 3", {{"ZELK_CARD_ID", "3"}}, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    Environment plain = environment({{"ZELK_PROBE_SLEEP_MS", "60"}});
    plain.insert(c.without_list.begin(), c.without_list.end());
    BackgroundProcess without_list(probe_suite(with_scenarios({"--test-threads", "2"}), plain, scratch_.path()));
    BackgroundProcess with_list(probe_suite(with_scenarios({"--test-threads", "3", "--cards", c.cards}),
                                            environment({{"ZELK_PROBE_SLEEP_MS", "60"}}), scratch_.path()));
    EXPECT_EQ(without_list.wait_for(STUCK_AFTER), 0) << without_list.out() << without_list.err();
    EXPECT_EQ(with_list.wait_for(STUCK_AFTER), 0) << with_list.out() << with_list.err();
    EXPECT_EQ(cards_launched_on().size(), 12U);
  }
  const auto bad = run_process(probe_suite({"--list"}, environment({{"ZELK_CARD_ID", "card-1"}}), scratch_.path()));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(
      bad.err.starts_with("error: invalid ZELK_CARD_ID value 'card-1': expected a card id, a whole number "
                          "from 0 to 4294967295\n"))
      << bad.err;
}

// Removing the held card's lock file, or renaming another file over it,
// lets no second suite on: the newcomer locks the new file but finds the
// card's socket held, and says by whom.
TEST_F(SuiteCardClaimsTest, RemovingOrRenamingOverTheHeldLockFileLetsNoSecondSuiteOn) {
  for (const bool rename_over : {false, true}) {
    SCOPED_TRACE(rename_over ? "renamed over" : "removed");
    for (const char* name : {"go", "started"}) std::filesystem::remove(path(name));
    BackgroundProcess first(probe_suite({"--exact", "all_tile_reduction_works"},
                                        environment({{"ZELK_PROBE_ACTION", "wait-for:" + path("go").string()}}),
                                        scratch_.path()));
    ASSERT_EQ(wait_for_lines(path("started"), 1, STUCK_AFTER).size(), 1U) << first.err();
    std::filesystem::remove(path("card.lock"));
    if (rename_over) {
      std::ofstream(path("other.lock")) << "";
      std::filesystem::rename(path("other.lock"), path("card.lock"));
    }
    BackgroundProcess second(probe_suite({"--exact", "direct_multicast_works"}, environment(), scratch_.path()));
    const std::string waiting = wait_for_stderr_line(second, STUCK_AFTER);
    EXPECT_EQ(waiting, fmt::format("waiting for the card lock {}: held by pid {} (hardware_e2e_pr), whose lock "
                                   "file was removed or replaced\n",
                                   path("card.lock").string(), first.pid()));
    EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 1U) << "the second suite's runner shares the card";
    std::ofstream(path("go")).close();
    EXPECT_EQ(first.wait_for(STUCK_AFTER), 0) << first.out() << first.err();
    EXPECT_EQ(second.wait_for(STUCK_AFTER), 0) << second.out() << second.err();
  }
}

// A daemon (a session of its own, every descriptor closed) keeps its card:
// another suite waits for it, and this suite's picker takes a free card.
TEST_F(SuiteCardClaimsTest, ADaemonKeepsItsCardForOtherSuitesAndThisSuitesPicker) {
  const std::string go = "leave-daemon-until:" + path("go").string();
  {
    SCOPED_TRACE("across suites");
    BackgroundProcess first(probe_suite({"--exact", "all_tile_reduction_works", "--kill-grace", "60"},
                                        environment({{"ZELK_PROBE_ACTION", go}}), scratch_.path()));
    const auto daemons = wait_for_lines(path("daemons"), 1, STUCK_AFTER);
    ASSERT_EQ(daemons.size(), 1U);
    BackgroundProcess second(probe_suite({"--exact", "direct_multicast_works"}, environment(), scratch_.path()));
    const std::string waiting = wait_for_stderr_line(second, STUCK_AFTER);
    EXPECT_TRUE(std::regex_match(
        waiting, std::regex(fmt::format("waiting for the card lock {}: held by pid {} \\(hardware_e2e_probe, scenario "
                                        "all_tile_reduction_works, since [-0-9: ]+\\)\n",
                                        path("card.lock").string(), first.pid()))))
        << waiting;
    EXPECT_TRUE(really_alive(std::stoi(daemons.front())));
    EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 1U) << "a runner shares the card with the daemon";
    std::ofstream(path("go")).close();
    EXPECT_EQ(first.wait_for(STUCK_AFTER), 0) << first.out() << first.err();
    EXPECT_EQ(second.wait_for(STUCK_AFTER), 0) << second.out() << second.err();
  }
  {
    SCOPED_TRACE("inside one suite's picker");
    for (const char* name : {"go", "daemons"}) std::filesystem::remove(path(name));
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    const auto result = run_process(
        probe_suite(with_scenarios({"--cards", "0,1", "--test-threads", "1", "--kill-grace", "0.2"}, 3),
                    environment({{"ZELK_PROBE_ACTION", go}, {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"}}),
                    scratch_.path()));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "") << "no wait: the other card was free";
    // In registry order: permutation, reduction (which leaves the daemon on
    // card 0), then multicast, on the free card.
    std::vector<std::string> launched;
    for (const auto& launch : read_probe_launches(records())) {
      launched.push_back(launch.variable("ZELK_GRAPH_TEST").value_or("?") + "@" +
                         launch.variable("ZELK_CARD_ID").value_or("?"));
    }
    EXPECT_EQ(launched, (std::vector<std::string>{"permutation@0", "reduction@0", "fanout@1"}));
    const auto daemons = wait_for_lines(path("daemons"), 1, 0ms);
    ASSERT_EQ(daemons.size(), 1U);
    EXPECT_FALSE(really_alive(std::stoi(daemons.front()))) << "the daemon outlived its suite";
  }
}

// A leftover that double-forks into a session of its own, ignores SIGTERM
// and forks anew every few milliseconds: nothing of it outlives the suite,
// and the card is free for the next suite at once. With each kind of
// container, the process-group one where no cgroup can be made included.
TEST_F(SuiteCardClaimsTest, APidHoppingLeftoverEndsWithItsSuiteAndTheCardIsFree) {
  for (const std::string containment : {"cgroup2", "freezer", "process-group"}) {
    SCOPED_TRACE(containment);
    std::filesystem::remove(path("daemons"));
    const auto result = run_process(probe_suite(
        {"--exact", "all_tile_reduction_works", "--kill-grace", "0.2"},
        environment({{"ZELK_PROBE_ACTION", "leave-hopper"}, {"ZELK_TEST_CONTAINMENT", containment}}), scratch_.path()));
    if (result.exit_code == 1 && result.err.starts_with("error: cannot run the scenarios: ")) {
      std::cout << containment << " cannot be had here: " << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("left running when their runners ended:\n    all_tile_reduction_works: pid "),
              std::string::npos)
        << result.out;
    const auto hops = wait_for_lines(path("daemons"), 2, 0ms);
    EXPECT_GE(hops.size(), 2U) << "it hopped";
    for (const std::string& hop : hops) EXPECT_FALSE(really_alive(std::stoi(hop))) << hop << " outlived its suite";
    const auto next = run_process(
        probe_suite({"--exact", "direct_multicast_works", "--lock-timeout", "0.1"}, environment(), scratch_.path()));
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  }
}

// A host out of descriptors while a leftover lives: the suite cannot read
// /proc, yet the leftover still keeps the card; once descriptors are back
// and the leftover has ended, the next scenario runs.
TEST_F(SuiteCardClaimsTest, ALeftoverKeepsTheCardWhileTheSuiteHasNoDescriptorLeft) {
  for (const std::string containment : {"auto", "process-group"}) {
    SCOPED_TRACE(containment);
    for (const char* name : {"go", "started", "daemons"}) std::filesystem::remove(path(name));
    BackgroundProcess suite(
        probe_suite({"--exact", "all_tile_reduction_works", "direct_multicast_works", "--test-threads", "1"},
                    environment({{"ZELK_PROBE_ACTION", "leave-daemon-until:" + path("go").string()},
                                 {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"},
                                 {"ZELK_TEST_CONTAINMENT", containment}}),
                    scratch_.path()));
    const std::string waiting = wait_for_stderr_line(suite, STUCK_AFTER);
    ASSERT_TRUE(waiting.starts_with("waiting for processes left running: pid ")) << waiting;

    // No descriptor can be opened: the limit is the lowest free number.
    int lowest_free = 0;
    while (std::filesystem::exists(fmt::format("/proc/{}/fd/{}", suite.pid(), lowest_free))) ++lowest_free;
    rlimit saved{};
    const rlimit tight{.rlim_cur = static_cast<rlim_t>(lowest_free), .rlim_max = RLIM_INFINITY};
    ASSERT_EQ(::prlimit(suite.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tightened = tight;
    tightened.rlim_max = saved.rlim_max;
    ASSERT_EQ(::prlimit(suite.pid(), RLIMIT_NOFILE, &tightened, nullptr), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 1U) << "the next runner took the leftover's card";
    ASSERT_EQ(::prlimit(suite.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    std::ofstream(path("go")).close();
    EXPECT_EQ(suite.wait_for(STUCK_AFTER), 0) << suite.out() << suite.err();
    EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 2U);
  }
}

}  // namespace
}  // namespace zelk_runtime::testing
