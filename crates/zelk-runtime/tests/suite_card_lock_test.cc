// Black-box tests of the card lock through the probe build: suites that share
// a lock file take turns, a runner's leftover child keeps the card busy, the
// runner inherits the lock and nothing else, and a bad lock file fails the
// scenario before anything is launched.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
using zelk_testing::wait_for_stderr_line;

// The longest the waits here may last before a step counts as hung. A run that works never uses it
// up, since each wait returns as soon as its condition holds.
constexpr auto STUCK_AFTER = 30s;
// A regular expression for a time such as 2026-12-16 10:03:04. It reaches fmt::format as an
// argument, not as part of the format string, so the braces in \d{4} are not taken for a
// replacement field.
const std::string SINCE = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// Sorting lets two lists be compared when the order of their lines means nothing. std::getline
// drops the line ends, so a final newline adds no empty entry, and an empty text gives an empty
// list.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// googletest builds a new fixture for each test, so each has its own scratch directory, and the
// lock files of one test never meet those of another.
class SuiteCardLockTest : public ::testing::Test {
 protected:
  // A subreaper is made the parent of descendants whose own parent has died, such as a runner's
  // leftover child. The setting belongs to the process, so once before the first test is enough.
  static void SetUpTestSuite() { become_child_subreaper(); }

  // Only joins the names and creates nothing. Tests rely on that: a runner waits until "go"
  // exists, and a missing "started" means that no runner was launched.
  std::filesystem::path path(std::string_view name) const { return scratch_.path() / name; }

  // Every runner holds the probe's own lock while alive and fails with
  // "exit status: 97" when another runner holds it: overlap shows.
  Environment environment(Environment more = {}) const {
    // emplace leaves a key that is already there alone, so whatever the caller passes in wins over
    // these defaults. The test of bad lock files depends on it to put its own ZELK_CARD_LOCK_FILE
    // in place.
    more.emplace("ZELK_CARD_LOCK_FILE", path("card.lock").string());
    more.emplace("ZELK_PROBE_LOCK_FILE", path("overlap.lock").string());
    // Runners leave one line each in this file, so its line count is the number of runners
    // launched so far in the test.
    more.emplace("ZELK_PROBE_STARTED_FILE", path("started").string());
    more.emplace("ZELK_TEST_THREADS", "1");
    more.emplace("TMPDIR", scratch_.path().string());
    return more;
  }

  // Outlives the processes a test starts: those are locals of the test body and are destroyed
  // before the fixture and its directory.
  ScratchDirectory scratch_;
};

TEST_F(SuiteCardLockTest, TwoSuitesTakeTurnsAndTheWaiterNamesTheHolder) {
  // The first suite's runner holds the card until the test lets it go, once
  // the second suite has said whom it waits for.
  BackgroundProcess first(probe_suite({"--exact", "all_tile_reduction_works"},
                                      environment({{"ZELK_PROBE_ACTION", "wait-for:" + path("go").string()}}),
                                      scratch_.path()));
  // The first runner must be up before the second suite starts. Otherwise the second could take
  // the card first and the roles would be swapped, so the test stops here if that line never
  // comes.
  ASSERT_EQ(wait_for_lines(path("started"), 1, STUCK_AFTER).size(), 1U);
  BackgroundProcess second(probe_suite({"--exact", "direct_multicast_works"}, environment(), scratch_.path()));
  // Read before "go" is created. Once the first runner may end, the second suite could get the
  // card without ever waiting, and there would be no line to check.
  const std::string waiting = wait_for_stderr_line(second, STUCK_AFTER);
  // Creating the file is the whole signal; its content stays empty.
  std::ofstream(path("go")).close();

  // A runner that met another one alive would have failed its suite, so two zeros also show that
  // the runners did not overlap. A wait that times out yields no value, which is unequal to 0 and
  // fails here too.
  EXPECT_EQ(first.wait_for(STUCK_AFTER), 0) << first.out() << first.err();
  EXPECT_EQ(second.wait_for(STUCK_AFTER), 0) << second.out() << second.err();
  // The first suite found the card free and so has nothing to say about waiting.
  EXPECT_EQ(first.err(), "");
  // The parentheses are escaped because the text becomes a regular expression. The pid is that of
  // the first suite, not of the runner it launched.
  const std::string expected = fmt::format(
      "waiting for the card lock {}: held by pid {} \\(hardware_e2e_probe, scenario all_tile_reduction_works, "
      "since {}\\)\n",
      path("card.lock").string(), first.pid(), SINCE);
  EXPECT_TRUE(std::regex_match(waiting, std::regex(expected))) << waiting;
  // Compared after the suite has ended, so a repeated or later message would make the two texts
  // differ.
  EXPECT_EQ(second.err(), waiting) << "said once";
  // Both suites have ended, so both lines must be there already and no time is allowed for them.
  EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 2U);
}

TEST_F(SuiteCardLockTest, ARunnersLeftoverChildKeepsTheCardBusy) {
  // One suite runs two scenarios here. The condition on ZELK_GRAPH_TEST limits the action to the
  // runner of the reduction scenario, so the second runner leaves no child behind.
  BackgroundProcess suite(probe_suite({"--exact", "all_tile_reduction_works", "direct_multicast_works"},
                                      environment({{"ZELK_PROBE_ACTION", "leave-child-until:" + path("go").string()},
                                                   {"ZELK_PROBE_ACTION_WHEN", "ZELK_GRAPH_TEST=reduction"}}),
                                      scratch_.path()));
  const std::string waiting = wait_for_stderr_line(suite, STUCK_AFTER);
  // A snapshot without waiting, taken while "go" is still missing and the child therefore alive.
  // After the next line the second runner may start at any moment and the count would prove
  // nothing.
  EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 1U) << "the second runner waits for the card";
  std::ofstream(path("go")).close();
  // The leftover child also holds the probe's overlap lock: had the second
  // runner started before it ended, that runner would have failed.
  EXPECT_EQ(suite.wait_for(STUCK_AFTER), 0) << suite.out() << suite.err();
  // The suite knows what holds its card: the first runner's leftover.
  const std::string expected =
      "waiting for processes left running: pid \\d+ \\(zelk-hardware-e\\) of scenario all_tile_reduction_works\n";
  // The bracketed name is the runner program's, cut to 15 characters, the longest process name the
  // Linux kernel keeps.
  EXPECT_TRUE(std::regex_match(waiting, std::regex(expected))) << waiting;
  EXPECT_EQ(suite.err(), waiting) << "said once";
  // The record stays in the file after the suite has ended. It names the second scenario, so the
  // claim was written anew for the later runner and does not still show the first.
  const auto record = read_file(path("card.lock"));
  EXPECT_NE(record.find("scenario=direct_multicast_works\n"), std::string::npos) << record;
}

// The runner writes its open descriptors to the "fds" file. The test strips what changes from run
// to run and compares the rest, so a descriptor leaked by the suite shows up as an extra line.
TEST_F(SuiteCardLockTest, TheRunnerInheritsTheCardLockAndNoOtherDescriptor) {
  struct Case {
    std::string description;
    std::optional<std::string> lock_file;  // ZELK_CARD_LOCK_FILE; nullopt: the build's default
    std::vector<std::string> expected;     // the descriptors above 2 the runner has
    // The empty default lets a case leave the options out.
    std::vector<std::string> options{};
  };
  const Case cases[] = {
      // The lock file and the card's socket.
      {"a lock file", path("card.lock").string(), {path("card.lock").string(), "socket"}},
      {"the build's default", std::nullopt, {ZELK_PROBE_CARD_LOCK_FILE, "socket"}},
      {"an empty override: no card lock", "", {}},
      // The suite's ends of the runner's pipes stay with the suite.
      {"captured output",
       path("card.lock").string(),
       {path("card.lock").string(), "socket"},
       {"--capture-runner-output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Without this, a runner that wrote nothing would pass on the list left by the case before.
    // Removing a file that is not there is no error, so the first round works as well.
    std::filesystem::remove(path("fds"));
    Environment env = environment({{"ZELK_PROBE_FDS_FILE", path("fds").string()}});
    // Tests whether a value is present, not what it holds: an empty string still sets the
    // variable, and only nullopt removes it.
    if (c.lock_file) {
      env["ZELK_CARD_LOCK_FILE"] = *c.lock_file;
    } else {
      env.erase("ZELK_CARD_LOCK_FILE");
    }
    // The probe's overlap lock is held through a descriptor of the runner's own, which would
    // appear in the list beside the inherited ones.
    env.erase("ZELK_PROBE_LOCK_FILE");
    // The report gives the suite a file of its own to write, which must not turn up among the
    // runner's descriptors either.
    std::vector<std::string> arguments = {"--exact", "direct_multicast_works", "--junit-xml",
                                          path("report.xml").string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto result = run_process(probe_suite(arguments, env, scratch_.path()));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    // The inner replacement drops the descriptor number at the start of each line, which needs
    // multiline for ^ to match past the first line. The outer one drops the inode: "5
    // socket:[1234]" becomes "socket:[1234]" and then "socket".
    const std::string fds =
        std::regex_replace(std::regex_replace(read_file(path("fds")), std::regex("^\\d+ ", std::regex::multiline), ""),
                           std::regex("socket:\\[\\d+\\]"), "socket");
    EXPECT_EQ(sorted_lines(fds), expected);
  }
}

TEST_F(SuiteCardLockTest, ALockFileThatCannotBeUsedIsAnErrorBeforeTheRunnerStarts) {
  // The link's target does not exist. Opening the lock file through the link with permission to
  // create would make "elsewhere", which the last check of this test looks for.
  std::filesystem::create_symlink(path("elsewhere"), path("link.lock"));
  struct Case {
    std::string lock_file;
    std::string message;
  };
  // The second path lies in a directory that does not exist, so the lock file cannot be created
  // there and the system's own error is passed on.
  const Case cases[] = {
      {path("link.lock").string(), "refusing a symbolic link (the lock file must be a regular file)"},
      {path("missing/card.lock").string(), "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_file);
    const auto result = run_process(probe_suite({"--exact", "direct_multicast_works", "all_tile_reduction_works"},
                                                environment({{"ZELK_CARD_LOCK_FILE", c.lock_file}}), scratch_.path()));
    EXPECT_EQ(result.exit_code, 3) << "the card could not be had: an error, not a failure";
    const std::string line = fmt::format("unexpected error: card lock {}: {}\n", c.lock_file, c.message);
    // Each scenario must carry the error in its own section, directly below the heading, although
    // the cause is the same for both.
    for (const std::string scenario : {"all_tile_reduction_works", "direct_multicast_works"}) {
      EXPECT_NE(result.out.find(fmt::format("---- {} stdout ----\n{}", scenario, line)), std::string::npos)
          << result.out;
    }
    EXPECT_FALSE(std::filesystem::exists(path("started"))) << "no runner was launched";
    EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
  }
}

TEST_F(SuiteCardLockTest, AnInterruptEndsTheWaitForTheCard) {
  // Held by this test, which leaves no record.
  const int held = ::open(path("card.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  // The lock belongs to this open file, so the suite's own open of the same path is kept out.
  // Nothing is written to the file, which is why the expected message speaks of a missing record.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  BackgroundProcess suite(probe_suite(
      {"--exact", "all_tile_reduction_works", "direct_multicast_works", "--junit-xml", path("report.xml").string()},
      environment(), scratch_.path()));
  const std::string waiting = fmt::format(
      "waiting for the card lock {}: held by a process that left no record of itself\n", path("card.lock").string());
  // Polls until the whole of stderr equals the expected line or the time is up; the assertion
  // after the loop tells the two apart. The signal must not be sent earlier, or it could arrive
  // before the suite waits for the lock.
  for (auto deadline = std::chrono::steady_clock::now() + STUCK_AFTER;
       suite.err() != waiting && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(suite.err(), waiting);
  suite.signal(SIGINT);
  // The lock is still held during this wait and is released only afterwards, so the suite can end
  // only because of the signal, not because it got the card.
  const auto status = suite.wait_for(STUCK_AFTER);
  ::close(held);
  ASSERT_TRUE(status.has_value());
  // This is the raw wait status, not an exit code. The suite must die of SIGINT itself, so that
  // its parent can see that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_FALSE(std::filesystem::exists(path("started"))) << "no runner was launched";
  const std::string xml = read_file(path("report.xml"));
  // The report is written despite the interrupt, and scenarios that never ran count as skipped,
  // not as failures or errors.
  EXPECT_NE(xml.find("tests=\"2\" failures=\"0\" errors=\"0\" skipped=\"2\""), std::string::npos) << xml;
  EXPECT_NE(suite.out().find("test all_tile_reduction_works ... not run\ntest direct_multicast_works ... not run\n"),
            std::string::npos)
      << suite.out();
}

// Removing or replacing the lock file while a suite holds it never puts two
// suites on the card: a waiter that then gets the old file's lock sees that
// it is no longer the lock file and waits for whoever holds the new one.
TEST_F(SuiteCardLockTest, ALockFileReplacedWhileHeldStillKeepsSuitesApart) {
  // The lock is tied to the file itself and not to its name. After the rename the first suite
  // still holds the old file, while newcomers open the new one.
  BackgroundProcess first(probe_suite({"--exact", "all_tile_reduction_works"},
                                      environment({{"ZELK_PROBE_ACTION", "wait-for:" + path("go").string()}}),
                                      scratch_.path()));
  ASSERT_EQ(wait_for_lines(path("started"), 1, STUCK_AFTER).size(), 1U);
  BackgroundProcess second(probe_suite({"--exact", "direct_multicast_works"}, environment(), scratch_.path()));
  // Only the moment matters, so the text is dropped: the second suite must have the old file open
  // before it is replaced.
  wait_for_stderr_line(second, STUCK_AFTER);  // waiting on the file the first suite holds

  // Replaced, and the new file held by a third party (this test).
  const std::filesystem::path replacement = path("replacement");
  const int third = ::open(replacement.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Locked under its temporary name before the rename, so there is no moment at which "card.lock"
  // names a file that is free to take.
  ASSERT_EQ(::flock(third, LOCK_EX), 0);
  std::filesystem::rename(replacement, path("card.lock"));
  std::ofstream(path("go")).close();
  EXPECT_EQ(first.wait_for(STUCK_AFTER), 0) << first.out() << first.err();
  // That nothing happens cannot be waited for. The pause gives the second suite, which can now get
  // the old file's lock, time to launch a runner if it were going to.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 1U) << "the second suite's runner shares the card";

  ::close(third);
  // Closing the last holder's descriptor frees the new file, so the second suite must now get
  // through by itself.
  EXPECT_EQ(second.wait_for(STUCK_AFTER), 0) << second.out() << second.err();
  EXPECT_EQ(wait_for_lines(path("started"), 2, 0ms).size(), 2U);
}

// The test holds the card as another suite would, with its record.
class HeldCard {
 public:
  // flock without LOCK_NB blocks until the lock is had. The checks are EXPECT because ASSERT
  // returns from the function, which googletest does not allow in a constructor.
  explicit HeldCard(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    const std::string record =
        CardRecord{.pid = ::getpid(), .program = "other_suite", .scenario = "x_works", .since = "2026-12-16 10:03:04"}
            .text();
    // Written only once the lock is held, so the record always describes the holder. A failed
    // write returns -1, hence the comparison as a signed number.
    EXPECT_EQ(::pwrite(fd_, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
  }
  ~HeldCard() { release(); }
  void release() {
    // Closing the descriptor drops the lock. The exchange leaves -1 behind, so a second call, or
    // the destructor after an early release, closes nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  // A record in the older four-line form, which every suite reads.
  struct CardRecord {
    pid_t pid;
    std::string program, scenario, since;
    std::string text() const {
      return fmt::format("pid={}\nprogram={}\nscenario={}\nsince={}\n", pid, program, scenario, since);
    }
  };
  int fd_;
};

TEST_F(SuiteCardLockTest, ACardNotHadWithinTheLockTimeoutIsAnErrorNamingItsHolder) {
  // Lives to the end of the test, so both suite runs below meet a card that is never released.
  const HeldCard held(path("card.lock"));
  const auto result = run_process(probe_suite({"--exact", "all_tile_reduction_works", "direct_multicast_works",
                                               "--lock-timeout", "0.3", "--junit-xml", path("report.xml").string()},
                                              environment(), scratch_.path()));
  EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
  const std::string message = fmt::format(
      "unexpected error: card lock {}: not had after 0.3 s: held by pid {} (other_suite, scenario x_works, since "
      "2026-12-16 10:03:04)\n",
      path("card.lock").string(), ::getpid());
  for (const std::string scenario : {"all_tile_reduction_works", "direct_multicast_works"}) {
    EXPECT_NE(result.out.find(fmt::format("---- {} stdout ----\n{}", scenario, message)), std::string::npos)
        << result.out;
  }
  EXPECT_FALSE(std::filesystem::exists(path("started"))) << "no runner was launched";
  const std::string xml = read_file(path("report.xml"));
  // A card that was not had counts as an error of each scenario, not as a failure, in line with
  // exit code 3.
  EXPECT_NE(xml.find("failures=\"0\" errors=\"2\""), std::string::npos) << xml;

  // The whole wait was for the card: none of it is time on the card.
  const auto json =
      run_process(probe_suite({"--exact", "direct_multicast_works", "--lock-timeout", "0.3", "--format", "json"},
                              environment(), scratch_.path()));
  std::smatch times;
  ASSERT_TRUE(
      std::regex_search(json.out, times, std::regex(R"("event":"failed","exec_time":([0-9.]+),"lock_wait":([0-9.]+))")))
      << json.out;
  // The two bounds belong together: the 0.3 s of the timeout must appear as lock_wait, and next to
  // nothing of it as exec_time.
  EXPECT_LT(std::stod(times[1]), 0.05) << json.out;
  EXPECT_GE(std::stod(times[2]), 0.3) << json.out;
}

// Time spent waiting for another suite's card is reported apart, not as the
// scenario's own time.
TEST_F(SuiteCardLockTest, TheWaitForAnotherSuitesCardIsNotTheScenariosTime) {
  HeldCard held(path("card.lock"));
  BackgroundProcess suite(
      probe_suite({"--exact", "direct_multicast_works", "--format", "json"}, environment(), scratch_.path()));
  wait_for_stderr_line(suite, STUCK_AFTER);  // it waits for the card
  std::this_thread::sleep_for(300ms);
  held.release();
  EXPECT_EQ(suite.wait_for(STUCK_AFTER), 0) << suite.out() << suite.err();
  // Kept in a variable because the match holds iterators into the string and is read further down.
  const std::string out = suite.out();
  const std::regex times(R"("event":"ok","exec_time":(\d+\.\d+),"lock_wait":(\d+\.\d+))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, times)) << out;
  // The sleep above gives 0.3 s of the 1.3 s. The rest passes before the suite says that it waits,
  // so this also requires the message to come about a second into the wait.
  EXPECT_GE(std::stod(match[2]), 1.3) << out;
  EXPECT_LT(std::stod(match[1]), 1.0) << out;
}

TEST_F(SuiteCardLockTest, HelpNamesTheLockFileVariableAndTheBuiltInPath) {
  // Run without the fixture's variables, so the paths shown are the ones built in.
  const auto result = run_process(probe_suite({"--help"}, {}, scratch_.path()));
  EXPECT_EQ(result.exit_code, 0);
  // Compares the end of the help word for word, so a new variable, a changed line break or another
  // order of the health scenarios has to be matched here. The two placeholders take the lock file
  // first, then the state folder.
  EXPECT_TRUE(result.out.ends_with(
      fmt::format("\nEnvironment:\n"
                  "  ZELK_CARD_LOCK_FILE  the lock file of card 0 (an absolute path), which every\n"
                  "                       suite on this host locks while its runners use the\n"
                  "                       card; card N's lies beside it, named with -cardN;\n"
                  "                       empty: no claim shared with other processes\n"
                  "                       (default: {})\n"
                  "  ZELK_CARD_ID         without --cards, the card the runners use, which the\n"
                  "                       suite claims (default 0)\n"
                  "  ZELK_CARD_STATE_DIR  the folder of the cards' health records (an absolute\n"
                  "                       path); empty: no card health kept\n"
                  "                       (default: {})\n"
                  "  ZELK_TEST_GEMM_BASELINE\n"
                  "                       a GEMM profile of a good run: the GEMM scenario fails\n"
                  "                       when a step kind's cycles grew by more than\n"
                  "  ZELK_TEST_GEMM_MAX_INCREASE\n"
                  "                       percent of the baseline's (default 1)\n"
                  "\n"
                  "Health scenarios (--health-check), one for each runner program:\n"
                  "  host_routes_cover_every_endpoint_field\n"
                  "  all_tile_reduction_works\n"
                  "  randomized_static_d2d_graphs_work\n"
                  "  blocked_gemm_with_cycle_profile_works\n"
                  "  flash_attention_matches_host_softmax_across_encoder_shapes\n",
                  ZELK_PROBE_CARD_LOCK_FILE, ZELK_PROBE_CARD_STATE_DIR)))
      << result.out;
}

}  // namespace
}  // namespace zelk_runtime::testing
