// Black-box tests of the probe build on a host with several cards: a
// scenario takes any free card of the list, its runners are told which, two
// runners never share a card (within one suite or across suites), a card
// another process holds is passed over, and a sweep runs every scenario on
// every card. Probe runners hold a lock per card while alive and fail when
// another runner holds it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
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

// Bounds the wait for a whole suite of several runners; it runs out only if a suite hangs.
constexpr auto STUCK_AFTER = 60s;

// Seven entries, the flag and then six names, so a slice that starts at begin() always includes
// --exact. A slice of three is the flag and two scenarios.
const std::vector<std::string> SIX_SCENARIOS = {"--exact",
                                                "all_tile_reduction_works",
                                                "direct_multicast_works",
                                                "all_tile_permutation_works",
                                                "multicast_receiver_can_send_in_same_phase",
                                                "sparse_compute_to_dense_exchange_works",
                                                "flash_attention_matches_host_softmax_across_encoder_shapes"};

class SuiteCardsTest : public ::testing::Test {
 protected:
  // The scratch directory is a member and so exists before this body runs. Both folders are made
  // here, before any runner is told to use them.
  SuiteCardsTest() {
    std::filesystem::create_directory(records());
    std::filesystem::create_directory(path("card-locks"));
  }

  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }
  std::filesystem::path records() const { return path("records"); }

  // As emplace keeps existing keys, entries given by the caller win over these defaults.
  Environment environment(Environment more = {}) const {
    more.emplace("TMPDIR", scratch_.path().string());
    more.emplace("ZELK_CARD_LOCK_FILE", path("card.lock").string());
    more.emplace("ZELK_PROBE_RECORD_DIR", records().string());
    more.emplace("ZELK_PROBE_CARD_LOCK_DIR", path("card-locks").string());
    return more;
  }

  // The card of each launch recorded so far.
  std::vector<std::string> cards_launched_on() const {
    std::vector<std::string> cards;
    for (const auto& launch : read_probe_launches(records())) {
      cards.push_back(launch.variable("ZELK_CARD_ID").value_or("<none>"));
    }
    return cards;
  }

  ScratchDirectory scratch_;
};

// Three threads compete for two cards within each suite, and the two suites compete with each
// other, so both kinds of sharing are put to the test at once.
TEST_F(SuiteCardsTest, TwoSuitesOfSeveralThreadsNeverPutTwoRunnersOnOneCard) {
  std::vector<std::string> arguments = {"--cards", "0-1", "--test-threads", "3"};
  arguments.insert(arguments.end(), SIX_SCENARIOS.begin(), SIX_SCENARIOS.end());
  // The sleep keeps each runner alive long enough for a wrongly shared card to show as an overlap.
  const Environment env = environment({{"ZELK_PROBE_SLEEP_MS", "100"}});
  BackgroundProcess first(probe_suite(arguments, env, scratch_.path()));
  BackgroundProcess second(probe_suite(arguments, env, scratch_.path()));
  EXPECT_EQ(first.wait_for(STUCK_AFTER), 0) << first.out() << first.err();
  EXPECT_EQ(second.wait_for(STUCK_AFTER), 0) << second.out() << second.err();

  const std::vector<std::string> cards = cards_launched_on();
  // Two suites of six scenarios make 12 launches, so none was lost or repeated.
  EXPECT_EQ(cards.size(), 12U);
  // Only the set of cards is checked, since which runner gets which card depends on timing.
  EXPECT_EQ(std::set<std::string>(cards.begin(), cards.end()), (std::set<std::string>{"0", "1"}));
  // Card 0 locks the card lock setting itself, the others a file beside it.
  EXPECT_TRUE(std::filesystem::exists(path("card.lock")));
  // The card's number goes before the extension: "card.lock" gives "card-card1.lock" for card 1.
  EXPECT_TRUE(std::filesystem::exists(path("card-card1.lock")));
  EXPECT_FALSE(std::filesystem::exists(path("card-card0.lock")));
  // The total is left out of the expected text because the split between the cards differs from
  // run to run.
  EXPECT_NE(first.out().find("\ncard 0: 0 failed of "), std::string::npos) << first.out();
}

TEST_F(SuiteCardsTest, ACardAnotherProcessHoldsIsPassedOverForAFreeOne) {
  const int other = ::open(path("card.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // The lock is held until the suite has ended, so card 0 is busy for the whole run and card 1 has
  // to serve both scenarios.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::vector<std::string> arguments = {"--cards", "0,1", "--test-threads", "1"};
  arguments.insert(arguments.end(), SIX_SCENARIOS.begin(), SIX_SCENARIOS.begin() + 3);
  const auto result = run_process(probe_suite(arguments, environment(), scratch_.path()));
  ::close(other);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The message about waiting goes to stderr, so an empty stderr shows that the suite went
  // straight to the free card.
  EXPECT_EQ(result.err, "") << "no wait for the card held elsewhere";
  EXPECT_EQ(cards_launched_on(), (std::vector<std::string>{"1", "1"}));
  EXPECT_NE(result.out.find("test all_tile_reduction_works [card 1] ... ok"), std::string::npos) << result.out;
  // A card that was listed but never used still gets its line, with a total of 0.
  EXPECT_NE(result.out.find("\ncard 0: 0 failed of 0\ncard 1: 0 failed of 2\n"), std::string::npos) << result.out;
}

TEST_F(SuiteCardsTest, ASweepRunsEveryScenarioOnEveryCardAndReportsThemApart) {
  // The action applies to card 2 alone, so the same scenarios pass on card 0 and fail there.
  // Results mixed up between the cards would therefore show.
  const auto result = run_process(probe_suite(
      {"--cards", "0,2", "--each-card", "--test-threads", "2", "--exact", "direct_multicast_works",
       "all_tile_reduction_works", "--junit-xml", path("report.xml").string(), "--format", "json"},
      environment({{"ZELK_PROBE_ACTION", "exit:1"}, {"ZELK_PROBE_ACTION_WHEN", "ZELK_CARD_ID=2"}}), scratch_.path()));
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  // A multiset, because two threads finish in no fixed order and a pair that was launched twice
  // must not be hidden.
  std::multiset<std::string> cards;
  for (const auto& launch : read_probe_launches(records())) {
    cards.insert(launch.variable("ZELK_GRAPH_TEST").value_or("?") + "@" +
                 launch.variable("ZELK_CARD_ID").value_or("?"));
  }
  EXPECT_EQ(cards, (std::multiset<std::string>{"fanout@0", "fanout@2", "reduction@0", "reduction@2"}));
  // json: one result per (scenario, card), the card on every event; each
  // (scenario, card) counts as a test, the 18 scenarios filtered out too.
  for (const std::string line :
       {R"({"type":"suite","event":"started","test_count":4})",
        R"({"type":"suite","event":"failed","passed":2,"failed":2,"ignored":0,"measured":0,"filtered_out":36,)",
        R"({"type":"test","event":"started","name":"all_tile_reduction_works","card":0})",
        R"({"type":"test","name":"all_tile_reduction_works","event":"ok","card":0,"exec_time":)",
        R"({"type":"test","name":"all_tile_reduction_works","event":"failed","card":2,"exec_time":)",
        R"("cards":"0,2")"}) {
    // The expected lines are searched as fragments and stop before the measured times. The
    // filtered count is 18 scenarios on 2 cards, which makes 36.
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
  // JUnit: each card a class of its own.
  const std::string xml = read_file(path("report.xml"));
  EXPECT_NE(xml.find(R"(<testcase classname="hardware_e2e.card2" name="direct_multicast_works")"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<property name="card" value="2"/>)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(tests="4" failures="2")"), std::string::npos) << xml;

  // The listing counts as the run does.
  const auto listed =
      run_process(probe_suite({"--list", "--cards", "0,2", "--each-card"}, environment(), scratch_.path()));
  // All 20 scenarios are listed, the 2 run above and the 18 filtered out, once for each of the 2
  // cards: 40.
  EXPECT_TRUE(listed.out.ends_with("\n40 tests, 0 benchmarks\n")) << listed.out;
}

TEST_F(SuiteCardsTest, BadCardListsAreUsageErrorsNamingTheirSource) {
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string first_line;
  };
  // The message names the option or the variable, whichever the bad value came from. A range
  // counts towards duplicates and the limit by the cards it covers: 0-3 already contains 2, and
  // 0-5000 stands for 5001 cards.
  const Case cases[] = {
      {{"--cards", ""}, {}, "error: invalid --cards value '': no card is listed"},
      {{"--cards", "0,,1"}, {}, "error: invalid --cards value '0,,1': an item is empty"},
      {{"--cards", "0,1,1"}, {}, "error: invalid --cards value '0,1,1': card 1 is listed twice"},
      {{"--cards", "0-3,2"}, {}, "error: invalid --cards value '0-3,2': card 2 is listed twice"},
      {{},
       {{"ZELK_TEST_CARDS", "-1"}},
       "error: invalid ZELK_TEST_CARDS value '-1': '-1' is not a card id (a whole number from 0 to 4294967295) or a "
       "range such as 0-3"},
      {{},
       {{"ZELK_TEST_CARDS", "one"}},
       "error: invalid ZELK_TEST_CARDS value 'one': 'one' is not a card id (a whole number from 0 to 4294967295) or a "
       "range such as 0-3"},
      {{"--cards", "3-1"}, {}, "error: invalid --cards value '3-1': the range 3-1 runs backwards"},
      {{"--cards", "0-5000"}, {}, "error: invalid --cards value '0-5000': more than 1024 cards"},
      {{"--each-card"}, {}, "error: option '--each-card' needs a card list (--cards or ZELK_TEST_CARDS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const auto result = run_process(probe_suite(c.arguments, environment(c.environment), scratch_.path()));
    EXPECT_EQ(result.exit_code, 2);
    // Only the first line is compared, so text printed after it does not matter. If there is no
    // newline, find returns npos and substr takes the whole text.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line);
    // The records folder is shared by all cases, so a launch in an earlier case would still be
    // seen here.
    EXPECT_TRUE(cards_launched_on().empty());
  }
  // The option comes first; the variable is not read when it is given.
  const auto option_first = run_process(probe_suite({"--cards", "3", "--exact", "direct_multicast_works"},
                                                    environment({{"ZELK_TEST_CARDS", "bad"}}), scratch_.path()));
  EXPECT_EQ(option_first.exit_code, 0) << option_first.err;
  // The bad variable would have ended the run with code 2 had it been read. No case above launched
  // anything, so this single entry comes from the run just made.
  EXPECT_EQ(cards_launched_on(), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace zelk_runtime::testing
