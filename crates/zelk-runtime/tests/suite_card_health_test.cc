// Black-box tests of the cards' health in the probe build: a health check
// records each card, a card list never hands out an unhealthy card, a list
// of only unhealthy cards is an error for every scenario, the operator marks
// cards by hand, and the lab asks who holds each card and how healthy it is.
// Probe runners record the ZELK_CARD_ID of every launch.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "probe_profile.h"
#include "probe_suite.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/probe_record.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_runtime::testing {
namespace {

using zelk_testing::ProcessResult;
using zelk_testing::read_file;
using zelk_testing::read_probe_launches;
using zelk_testing::ScratchDirectory;

// The scenarios a health check runs on each card, in the order its reports name the failed ones.
// The counts written out below follow from this list: "of 5" per card and a test_count of 10 for
// two cards, so a new health scenario changes those literals too.
const std::vector<std::string> HEALTH_SCENARIOS = {
    "all_tile_reduction_works",
    "blocked_gemm_with_cycle_profile_works",
    "flash_attention_matches_host_softmax_across_encoder_shapes",
    "host_routes_cover_every_endpoint_field",
    "randomized_static_d2d_graphs_work",
};

// "2026-12-18 03:12" in a line: the minute a record was made.
const std::string WHEN = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}";

// GoogleTest builds a new fixture for each test, so no health record, lock file or launch record
// passes from one test to the next. Within a test the runs share one state directory, and that is
// how a mark made by one run reaches the next.
class SuiteCardHealthTest : public ::testing::Test {
 protected:
  SuiteCardHealthTest() {
    // Only the record directory is made here. The state directory is left absent on purpose: the
    // usage-error test ends by checking that it does not exist.
    std::filesystem::create_directory(records());
    write_good_profile(path("good.capnp"));
  }

  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }
  std::filesystem::path records() const { return path("records"); }
  std::filesystem::path state() const { return path("state"); }

  // emplace leaves a key that is already present alone, so a value passed in `more` wins over the
  // default below. The usage-error cases depend on this when they replace ZELK_CARD_STATE_DIR with
  // "state" or with an empty value.
  Environment environment(Environment more = {}) const {
    more.emplace("PATH", "/usr/bin:/bin");
    more.emplace("TMPDIR", scratch_.path().string());
    // The locks of single cards are named after this file, with the card put before the extension:
    // card.lock gives card-card1.lock for card 1. The status test opens those names itself, so a
    // rename here has to be repeated there.
    more.emplace("ZELK_CARD_LOCK_FILE", path("card.lock").string());
    more.emplace("ZELK_CARD_STATE_DIR", state().string());
    more.emplace("ZELK_PROBE_RECORD_DIR", records().string());
    more.emplace("ZELK_PROBE_PROFILE", path("good.capnp").string());
    return more;
  }

  // Returns once the suite has ended, so its exit code, output and launch records can be checked
  // at once. `program` is replaced only where a suite whose runners cannot start is wanted.
  ProcessResult run(std::vector<std::string> arguments, Environment more = {}, std::string program = ZELK_PROBE_SUITE) {
    return zelk_testing::run_process(
        probe_suite(std::move(arguments), environment(std::move(more)), scratch_.path(), std::move(program)));
  }

  // "scenario@card" of every launch since the last call.
  std::multiset<std::string> launches() {
    // Each element is the card id alone. A multiset keeps duplicates, so two launches on card 1
    // read as {"1", "1"} and the size is the number of launches.
    std::multiset<std::string> seen;
    for (const auto& launch : read_probe_launches(records())) {
      seen.insert(launch.variable("ZELK_CARD_ID").value_or("<none>"));
    }
    // Emptying the directory is what limits the next call to later launches. Tests also call this
    // and drop the result, just to forget the launches of a run they do not count.
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    return seen;
  }

  std::string record_of(int card) const { return read_file(state() / fmt::format("card-{}.health", card)); }

  ScratchDirectory scratch_;
};

// Searches for the pattern anywhere in the text, so a caller that means the whole output has to
// anchor it with ^ and $, and one that means a line's start begins with \n. Parentheses, braces
// and dots of the expected text must be escaped.
void expect_matches(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << "no match for\n  " << pattern << "\nin\n" << text;
}

// Follows card 1 through a full cycle: a check with a forced failure records it unhealthy, an
// ordinary run avoids it, a check without the forced failure records it healthy, and a last run
// uses it again.
TEST_F(SuiteCardHealthTest, AHealthCheckTakesABadCardOutOfServiceAndAPassingOnePutsItBack) {
  // Card 1 fails whatever runs on it.
  const ProcessResult check = run({"--cards", "0-2", "--health-check", "--test-threads", "3"},
                                  {{"ZELK_PROBE_ACTION", "exit:1"}, {"ZELK_PROBE_ACTION_WHEN", "ZELK_CARD_ID=1"}});
  // The exit codes these tests tell apart are 0 for success, 1 for failed scenarios, 2 for a usage
  // error and 3 for scenarios that could not be run at all.
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  for (const std::string& scenario : HEALTH_SCENARIOS) {
    // A health check repeats the scenarios on each card instead of sharing them out: 5 scenarios
    // on 3 cards give 15 result lines, and the 5 of card 1 are the failed ones.
    for (const int card : {0, 1, 2}) {
      EXPECT_NE(check.out.find(fmt::format("test {} [card {}] ... {}", scenario, card, card == 1 ? "FAILED" : "ok")),
                std::string::npos)
          << scenario << " on " << card << "\n"
          << check.out;
    }
  }
  expect_matches(check.out, "\ncard 0: 0 failed of 5; now healthy since " + WHEN +
                                " \\(health check\\), was unknown\n"
                                "card 1: 5 failed of 5; now unhealthy since " +
                                WHEN +
                                " \\(health check: all_tile_reduction_works, blocked_gemm_with_cycle_profile_works, "
                                "flash_attention_matches_host_softmax_across_encoder_shapes, "
                                "host_routes_cover_every_endpoint_field, randomized_static_d2d_graphs_work failed\\), "
                                "was unknown\ncard 2: 0 failed of 5; now healthy since ");
  // The record is made of key=value lines, with a failed= and message= pair per failed scenario;
  // the pattern stops inside the second pair. WHEN ends at the minute, so the extra ":[0-9]{2}"
  // matches the seconds that the file keeps and the printed summaries drop.
  expect_matches(record_of(1),
                 "^health=unhealthy\nsince=" + WHEN +
                     ":[0-9]{2}\nset_by=health check\nfailed=all_tile_reduction_works\nmessage=hardware capability "
                     "\"all-tile reduction graph\" failed with exit status: 1\nfailed=blocked_gemm");
  EXPECT_TRUE(record_of(0).starts_with("health=healthy\n")) << record_of(0);
  // Forgets the launches of the check, which did use card 1; otherwise the count of "1" below
  // could not be zero.
  launches();

  // Every scenario of the next run on the three cards lands on 0 and 2, and
  // the run says once why card 1 is passed over.
  const ProcessResult next = run({"--cards", "0-2", "--test-threads", "3", "--format", "terse"});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::multiset<std::string> cards = launches();
  // A lower bound, because this run has no filter and its total follows the number of registered
  // scenarios. It also makes sure there was enough work for both remaining cards to get some.
  EXPECT_GE(cards.size(), 20U);
  EXPECT_EQ(cards.count("1"), 0U) << "never on the unhealthy card";
  EXPECT_GT(cards.count("0"), 0U);
  EXPECT_GT(cards.count("2"), 0U);
  // Anchored at both ends, so the note must be the only thing on stderr, however many scenarios
  // were kept off card 1.
  expect_matches(next.err, "^note: card 1 is unhealthy since " + WHEN +
                               " \\(health check: all_tile_reduction_works, [a-z0-9_, ]*failed\\): passed over "
                               "\\(--include-unhealthy takes it\\)\n$");
  // The passed-over card still gets its summary line, with "0 failed of 0" because nothing ran on
  // it.
  expect_matches(next.out, "\ncard 1: 0 failed of 0; unhealthy since " + WHEN + " \\(health check: ");

  // Repaired: a passing check puts it back, and the next run uses it.
  const ProcessResult recheck = run({"--cards", "1", "--health-check"});
  // Card 1 is still recorded as unhealthy here, yet the check runs on it without
  // --include-unhealthy; if it were passed over, no check could ever bring it back.
  EXPECT_EQ(recheck.exit_code, 0) << recheck.out << recheck.err;
  expect_matches(recheck.out,
                 "\ncard 1: 0 failed of 5; now healthy since " + WHEN + " \\(health check\\), was unhealthy\n");
  EXPECT_TRUE(record_of(1).starts_with("health=healthy\n")) << record_of(1);
  launches();
  const ProcessResult after = run({"--cards", "1", "--exact", "all_tile_reduction_works"});
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  EXPECT_EQ(launches(), (std::multiset<std::string>{"1"}));
}

// Card 1 starts with a mark made by hand and card 2 with no record, so the reports have to show
// one known and one unknown health before the check and two healthy cards after it.
TEST_F(SuiteCardHealthTest, ReportsCarryEachCardsHealthAtTheStartAndWhatACheckMadeOfIt) {
  ASSERT_EQ(run({"--mark-unhealthy", "1", "--reason", "fan"}).exit_code, 0);
  const ProcessResult check =
      run({"--cards", "1-2", "--health-check", "--format", "json", "--junit-xml", path("report.xml").string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // The range 1-2 is reported as the list "1,2", and each card's health comes before the started
  // event. The test_count of 10 is 5 health scenarios on 2 cards.
  expect_matches(check.out,
                 "\"cards\":\"1,2\"\\}\n"
                 "\\{\"type\":\"suite\",\"event\":\"card_health\",\"card\":1,\"health\":\"unhealthy\","
                 "\"summary\":\"unhealthy since " +
                     WHEN +
                     " \\(by hand: fan\\)\"\\}\n"
                     "\\{\"type\":\"suite\",\"event\":\"card_health\",\"card\":2,\"health\":\"unknown\"\\}\n"
                     "\\{\"type\":\"suite\",\"event\":\"started\",\"test_count\":10\\}\n");
  // The results of the check carry both the new health and, under "was", the old one, so a reader
  // of the stream need not remember the earlier card_health events.
  expect_matches(check.out,
                 "\n\\{\"type\":\"suite\",\"event\":\"health_check\",\"card\":1,\"health\":\"healthy\","
                 "\"was\":\"unhealthy\",\"summary\":\"healthy since " +
                     WHEN +
                     " \\(health check\\)\"\\}\n"
                     "\\{\"type\":\"suite\",\"event\":\"health_check\",\"card\":2,\"health\":\"healthy\","
                     "\"was\":\"unknown\",");
  const std::string junit = read_file(path("report.xml"));
  // JUnit properties are keyed by card number: card_health.N holds the health at the start and
  // health_check.N what the check made of it.
  expect_matches(junit, "<property name=\"card_health.1\" value=\"unhealthy since " + WHEN +
                            " \\(by hand: fan\\)\"/>\n *<property name=\"card_health.2\" value=\"unknown\"/>\n"
                            " *<property name=\"health_check.1\" value=\"now healthy since " +
                            WHEN + " \\(health check\\), was unhealthy\"/>");
  expect_matches(junit, "<property name=\"health_check.2\" value=\"now healthy since " + WHEN +
                            " \\(health check\\), was unknown\"/>");
}

TEST_F(SuiteCardHealthTest, OnlyUnhealthyCardsMakeEveryScenarioAnErrorUnlessTakenOnPurpose) {
  const ProcessResult marked = run({"--mark-unhealthy", "0,1", "--reason", "fan broken"});
  EXPECT_EQ(marked.exit_code, 0) << marked.err;
  expect_matches(marked.out, "^card 0: unhealthy since " + WHEN +
                                 " \\(by hand: fan broken\\)\ncard 1: unhealthy since " + WHEN +
                                 " \\(by hand: fan broken\\)\n$");
  EXPECT_EQ(marked.err, "");

  const std::vector<std::string> two = {"--exact", "all_tile_reduction_works", "direct_multicast_works"};
  // The same argument list serves three runs. --include-unhealthy is appended for the second and
  // removed with pop_back for the third, so it has to stay the last element in between.
  std::vector<std::string> arguments = {"--cards", "0,1"};
  arguments.insert(arguments.end(), two.begin(), two.end());
  const ProcessResult refused = run(arguments);
  // With no card to run on, the scenarios count as errors (3) and not as failures (1), and no
  // runner is launched.
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
  EXPECT_EQ(launches().size(), 0U);
  expect_matches(refused.out, "test all_tile_reduction_works \\.\\.\\. ERROR ");
  expect_matches(refused.out, "every card of 0,1 is out of service: card 0 is unhealthy since " + WHEN +
                                  " \\(by hand: fan broken\\); card 1 is unhealthy since " + WHEN +
                                  " \\(by hand: fan broken\\)");

  arguments.push_back("--include-unhealthy");
  const ProcessResult taken = run(arguments);
  EXPECT_EQ(taken.exit_code, 0) << taken.out << taken.err;
  EXPECT_EQ(taken.err, "") << "nothing passed over";
  EXPECT_EQ(launches().size(), 2U);

  // Without a card list the one card's health is shown, never enforced.
  const ProcessResult unlisted = run({"--exact", "all_tile_reduction_works"});
  EXPECT_EQ(unlisted.exit_code, 0) << unlisted.out << unlisted.err;
  EXPECT_EQ(launches(), (std::multiset<std::string>{"<none>"}));
  expect_matches(unlisted.out,
                 "finished in [0-9.]+s\ncard 0: unhealthy since " + WHEN + " \\(by hand: fan broken\\)\n$");

  // A sweep names each card, and takes every one.
  std::vector<std::string> sweep = {"--cards", "0,1", "--each-card"};
  sweep.insert(sweep.end(), two.begin(), two.end());
  const ProcessResult swept = run(sweep);
  EXPECT_EQ(swept.exit_code, 0) << swept.out << swept.err;
  // Two scenarios on each of two cards make four launches, although both cards are still marked
  // unhealthy and the flag is not given.
  EXPECT_EQ(launches(), (std::multiset<std::string>{"0", "0", "1", "1"}));

  // Back by hand.
  const ProcessResult back = run({"--mark-healthy", "1"});
  EXPECT_EQ(back.exit_code, 0) << back.err;
  expect_matches(back.out, "^card 1: healthy since " + WHEN + " \\(by hand\\)\n$");
  arguments.pop_back();
  // The flag is gone again and card 0 is still marked, so both scenarios land on card 1.
  const ProcessResult one_left = run(arguments);
  EXPECT_EQ(one_left.exit_code, 0) << one_left.out << one_left.err;
  EXPECT_EQ(launches(), (std::multiset<std::string>{"1", "1"}));
}

// Sets a damaged record against a missing one. Card 1 has a file that cannot be parsed and is
// passed over, while card 0 has no file at all and takes the launch.
TEST_F(SuiteCardHealthTest, ARecordThatCannotBeReadKeepsItsCardOutAndAHealthCheckErrorKeepsTheRecord) {
  // No run has come before this one, so the test makes the directory itself before it plants the
  // bad record.
  std::filesystem::create_directory(state());
  std::ofstream(state() / "card-1.health") << "health=fine\n";
  const ProcessResult passed_over = run({"--cards", "0,1", "--exact", "all_tile_reduction_works"});
  EXPECT_EQ(passed_over.exit_code, 0) << passed_over.out << passed_over.err;
  EXPECT_EQ(passed_over.err,
            fmt::format("note: card 1 is of unknown health: {}: not a health record: line 1: health 'fine' is "
                        "neither healthy nor unhealthy: passed over (--include-unhealthy takes it)\n",
                        (state() / "card-1.health").string()));
  EXPECT_EQ(launches(), (std::multiset<std::string>{"0"}));

  // A health check whose runners cannot even start says nothing of the card.
  ASSERT_EQ(run({"--mark-unhealthy", "0", "--reason", "cable"}).exit_code, 0);
  const std::string before = record_of(0);
  const ProcessResult errored = run({"--cards", "0", "--health-check"}, {}, ZELK_NO_RUNNER_SUITE);
  EXPECT_EQ(errored.exit_code, 3) << errored.out << errored.err;
  // Compares the whole file, its time to the second included, so even rewriting the same verdict
  // with a new time would show.
  EXPECT_EQ(record_of(0), before);
  // Errors are counted apart from failures, and the health is given without "now" because the
  // check did not change it.
  expect_matches(errored.out, "\ncard 0: 0 failed, 5 errors of 5; unhealthy since " + WHEN + " \\(by hand: cable\\)\n");
}

TEST_F(SuiteCardHealthTest, TheStatusSaysWhoHoldsEachCardAndHowHealthyItIs) {
  ASSERT_EQ(run({"--mark-unhealthy", "2", "--reason", "fan \"broken\""}).exit_code, 0);
  // Card 1 is held by a process that is there (this test, with no record);
  // card 3 by what a process that has ended left running.
  const int held = ::open(path("card-card1.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A flock lasts as long as its open file description, so both descriptors stay open until the
  // three status runs are over. O_CLOEXEC keeps the programs started meanwhile from inheriting
  // them. Nothing is written to this file, hence "left no record of itself".
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Run only for its pid: the process has ended by the time the call returns, so a record naming
  // it points at a holder that is gone while the lock is still taken.
  const ProcessResult ended = zelk_testing::run_process({.program = "/bin/true"});
  const int left = ::open(path("card-card3.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(left, LOCK_EX), 0);
  const std::string record =
      fmt::format("pid={}\nprogram=hardware_e2e\nscenario=direct_multicast_works\nsince=x\n", ended.pid);
  ASSERT_EQ(::write(left, record.data(), record.size()), static_cast<ssize_t>(record.size()));

  const ProcessResult text = run({"--card-status"});
  const ProcessResult json = run({"--card-status", "--format", "json"});
  // Without --cards the status shows the cards that have a lock file or a health record, here 1, 2
  // and 3. With --cards it shows exactly the cards named, even 0 and 4, of which nothing is known.
  const ProcessResult listed = run({"--card-status", "--cards", "0,4"});
  ::close(held);
  ::close(left);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  expect_matches(text.out,
                 "^card 1: held by a process that left no record of itself; health unknown\n"
                 "card 2: free; unhealthy since " +
                     WHEN +
                     " \\(by hand: fan \"broken\"\\)\n"
                     "card 3: leftovers: held by a process that left no record; the last record, pid [0-9]+, has "
                     "ended; health unknown\n$");
  // A free card has a null holder and a card of unknown health a null summary. The quotes in the
  // reason must arrive escaped as \" in the JSON, which takes a doubled backslash in the regex and
  // four in the C++ literal.
  expect_matches(json.out,
                 "^\\{\"card\":1,\"state\":\"held\",\"holder\":\"held by a process that left no record of "
                 "itself\",\"health\":\"unknown\",\"summary\":null\\}\n"
                 "\\{\"card\":2,\"state\":\"free\",\"holder\":null,\"health\":\"unhealthy\",\"summary\":\"unhealthy "
                 "since " +
                     WHEN +
                     " \\(by hand: fan \\\\\"broken\\\\\"\\)\"\\}\n"
                     "\\{\"card\":3,\"state\":\"leftovers\",\"holder\":\"held by a process that left no record; the "
                     "last record, pid [0-9]+, has ended\",\"health\":\"unknown\",\"summary\":null\\}\n$");
  EXPECT_EQ(listed.out, "card 0: free; health unknown\ncard 4: free; health unknown\n");
}

TEST_F(SuiteCardHealthTest, HealthCommandsThatCannotWorkAreUsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::string error;
  };
  // Each error is the beginning of the expected message after "error: ", so an entry may stop
  // before the message does.
  const std::vector<Case> cases = {
      {{"--mark-unhealthy", "1"}, {}, "option '--mark-unhealthy' needs a '--reason'"},
      {{"--reason", "x", "--mark-healthy", "1"}, {}, "option '--reason' goes with '--mark-unhealthy'"},
      {{"--health-check", "--card-status"},
       {},
       "only one of '--list', '--health-check', '--card-status', '--mark-healthy' and '--mark-unhealthy' at a time"},
      {{"--health-check", "all_tile"},
       {},
       "option '--health-check' runs the health scenarios on every card: it takes no FILTER, '--skip', '--shard' or "
       "'--each-card'"},
      {{"--mark-healthy", "1-x"},
       {},
       "invalid --mark-healthy value '1-x': '1-x' is not a card id (a whole number from 0 to 4294967295) or a "
       "range such as 0-3\n"},
      {{"--health-check"},
       {{"ZELK_CARD_STATE_DIR", "state"}},
       "invalid ZELK_CARD_STATE_DIR value 'state': expected an absolute path, or an empty value to keep no card "
       "health"},
      {{"--mark-healthy", "0"},
       {{"ZELK_CARD_STATE_DIR", ""}},
       "no card health is kept here: ZELK_CARD_STATE_DIR is empty"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run(c.arguments, c.environment);
    EXPECT_EQ(result.exit_code, 2) << fmt::format("{}", fmt::join(c.arguments, " "));
    EXPECT_TRUE(result.err.starts_with("error: " + c.error)) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // None of the refused commands, those that mark a card included, got as far as creating the
  // state directory.
  EXPECT_FALSE(std::filesystem::exists(state()));
}

}  // namespace
}  // namespace zelk_runtime::testing
