// The built suite as test engines and CI systems start it: spread over shards
// by option or by the engines' variables, writing its JUnit report where the
// engine asks, and with a standard output that is full or closed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "probe_suite.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/probe_record.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_runtime::testing {
namespace {

using zelk_testing::ChildStdout;
using zelk_testing::Command;
using zelk_testing::ProcessResult;
using zelk_testing::read_file;
using zelk_testing::read_probe_launches;
using zelk_testing::run_process;
using zelk_testing::ScratchDirectory;

// Keeps only lines that end in a newline: "a\nb" gives just "a", and empty text gives no lines. A
// last line cut off before its newline is therefore missing from the result.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// GoogleTest builds a new fixture for each test, so the launches a test counts are its own. All
// the runs within one test share the same records directory, and their launches add up there.
class SuiteEngineTest : public ::testing::Test {
 protected:
  SuiteEngineTest() { std::filesystem::create_directory(records()); }

  std::filesystem::path records() const { return scratch_.path() / "records"; }

  // The environment is a copy, and emplace leaves a key alone that is already there. The values
  // below are therefore defaults: a test that passes its own TMPDIR, as the host fault test does,
  // gets that one.
  ProcessResult run(const std::vector<std::string>& arguments, Environment environment = {},
                    ChildStdout child_stdout = ChildStdout::Captured) const {
    environment.emplace("ZELK_PROBE_RECORD_DIR", records().string());
    environment.emplace("TMPDIR", scratch_.path().string());
    environment.emplace("ZELK_TEST_THREADS", "2");
    Command suite = probe_suite(arguments, environment, scratch_.path());
    suite.stdout_mode = child_stdout;
    return run_process(suite);
  }

  // The names --list --format terse prints, in order.
  std::vector<std::string> listed(std::vector<std::string> arguments, const Environment& environment = {}) const {
    // The listing options go in front, so the caller's filters and shard option follow them
    // unchanged.
    arguments.insert(arguments.begin(), {"--list", "--format", "terse"});
    const ProcessResult result = run(arguments, environment);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns the
    // names.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> names;
    for (const std::string& line : lines_of(result.out)) {
      EXPECT_TRUE(line.ends_with(": test")) << line;
      // 6 is the length of ": test". On a line shorter than that the subtraction wraps round and
      // substr returns the whole line, so bad output ends in a failed check and not in an
      // exception.
      names.push_back(line.substr(0, line.size() - 6));
    }
    return names;
  }

  ScratchDirectory scratch_;
};

// Lists each selection whole, then shard by shard, and compares every shard with a round-robin
// pick from the whole list. Filters apply first and the shards divide what is left, so the parts
// depend on the order of the listing.
TEST_F(SuiteEngineTest, ShardsSplitTheSelectionIntoDisjointParts) {
  const std::vector<std::vector<std::string>> selections = {
      {},
      {"host"},
      {"--skip", "randomized", "--skip", "multicast"},
      {"--skip", "tile", "work"},
  };
  for (const std::vector<std::string>& selection : selections) {
    const std::vector<std::string> whole = listed(selection);
    // An empty listing would make every comparison below hold without testing anything.
    ASSERT_FALSE(whole.empty());
    for (int count = 1; count <= 4; ++count) {
      SCOPED_TRACE(fmt::format("{} of {} shards", fmt::join(selection, " "), count));
      // A set would merge a name that two shards both list and so hide the overlap.
      std::multiset<std::string> union_of_shards;
      for (int k = 1; k <= count; ++k) {
        std::vector<std::string> arguments = selection;
        arguments.push_back(fmt::format("--shard={}/{}", k, count));
        const std::vector<std::string> part = listed(arguments);
        std::vector<std::string> every_count_th;
        // Shard k of count starts at index k - 1 and takes every count-th name. With 8 names,
        // shard 2 of 3 takes indexes 1, 4 and 7.
        for (std::size_t i = static_cast<std::size_t>(k - 1); i < whole.size(); i += static_cast<std::size_t>(count)) {
          every_count_th.push_back(whole[i]);
        }
        EXPECT_EQ(part, every_count_th);
        union_of_shards.insert(part.begin(), part.end());
      }
      // A multiset equal to the selection: every name in exactly one shard.
      EXPECT_EQ(union_of_shards, std::multiset<std::string>(whole.begin(), whole.end()));
    }
  }
}

// The option counts shards from 1 and the variables count from 0, so "2/3" is the same shard as a
// total of 3 with index 1.
TEST_F(SuiteEngineTest, EveryWayOfNamingAShardGivesTheSameScenarios) {
  const std::vector<std::string> expected = listed({"--shard", "2/3"});
  // Shard 2 of 3 takes indexes 1, 4, 7, 10, 13, 16 and 19 of the suite's 20 scenarios. The number
  // changes with the registry, and so do the counts in the tests below.
  ASSERT_EQ(expected.size(), 7U);
  EXPECT_EQ(listed({}, {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "1"}}), expected);
  EXPECT_EQ(listed({}, {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "1"}}), expected);
  // The option before the variables, and the TEST_ pair before the GTEST_ pair.
  EXPECT_EQ(listed({"--shard", "2/3"}, {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "0"}}), expected);
  // The GTEST_ pair is valid too, but names the last of five shards. If it won, the result would
  // be a different list and not a usage error.
  EXPECT_EQ(listed({}, {{"TEST_TOTAL_SHARDS", "3"},
                        {"TEST_SHARD_INDEX", "1"},
                        {"GTEST_TOTAL_SHARDS", "5"},
                        {"GTEST_SHARD_INDEX", "4"}}),
            expected);
}

// Starts the suite with no arguments, so shard, status file and report path all come from the
// variables.
TEST_F(SuiteEngineTest, RunsOneShardAsABuildAndTestEngineStartsIt) {
  std::filesystem::create_directory(scratch_.path() / "outputs");
  const auto status_file = scratch_.path() / "shard-status";
  const auto report = scratch_.path() / "outputs" / "test.xml";
  // Index 3 of 4 in the variables is "4/4" here: indexes 3, 7, 11, 15 and 19 of the 20 scenarios,
  // hence 5.
  const std::vector<std::string> shard = listed({"--shard", "4/4"});
  ASSERT_EQ(shard.size(), 5U);

  const ProcessResult result = run({}, {{"TEST_TOTAL_SHARDS", "4"},
                                        {"TEST_SHARD_INDEX", "3"},
                                        {"TEST_SHARD_STATUS_FILE", status_file.string()},
                                        {"XML_OUTPUT_FILE", report.string()}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Engines that set this variable take the file's existence as the sign that the suite honours
  // sharding.
  EXPECT_TRUE(std::filesystem::exists(status_file));
  // Scenarios of the other shards count as filtered out: 5 run and 15 filtered make the 20.
  EXPECT_NE(result.out.find("5 passed; 0 failed; 0 ignored; 0 measured; 15 filtered out;"), std::string::npos)
      << result.out;

  const std::string xml = read_file(report);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n")) << xml;
  EXPECT_NE(xml.find("tests=\"5\" failures=\"0\""), std::string::npos) << xml;
  // The closing quote is part of the search, so a longer name that merely starts with this one
  // does not match.
  for (const std::string& name : shard) {
    EXPECT_NE(xml.find("name=\"" + name + "\""), std::string::npos) << name;
  }
  // The listing above used the same records directory, so this total also shows that listing
  // launches no runner.
  EXPECT_EQ(read_probe_launches(records()).size(), 5U) << "one launch per scenario of the shard";
}

TEST_F(SuiteEngineTest, BadShardVariablesAreUsageErrorsAndRunNothing) {
  struct Case {
    Environment environment;
    std::string first_line;
  };
  // One case each for an index equal to the total, a total of zero, an index without its total,
  // and a total that is not a number.
  const Case cases[] = {
      {{{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "4"}},
       "error: invalid TEST_SHARD_INDEX value '4': expected a whole number from 0 to 3 (below TEST_TOTAL_SHARDS)"},
      {{{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
       "error: invalid TEST_TOTAL_SHARDS value '0': expected a whole number from 1 to 4294967295"},
      {{{"GTEST_SHARD_INDEX", "1"}}, "error: GTEST_SHARD_INDEX is set but GTEST_TOTAL_SHARDS is not"},
      {{{"GTEST_TOTAL_SHARDS", "two"}, {"GTEST_SHARD_INDEX", "1"}},
       "error: invalid GTEST_TOTAL_SHARDS value 'two': expected a whole number from 1 to 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const ProcessResult result = run({}, c.environment);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // Only the first line is compared. Without a newline find returns npos, and substr then gives
    // the whole text.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line);
  }
  // Checked once after the loop, since the cases share one records directory and a launch by any
  // of them would still be there.
  EXPECT_TRUE(read_probe_launches(records()).empty());
}

// On Linux every write to /dev/full fails with ENOSPC, which is error 28. Listing and help text
// count as reports here too: losing them gives status 1.
TEST_F(SuiteEngineTest, AReportLostOnAFullStdoutFailsTheRun) {
  const std::string lost = "error: writing the report: No space left on device (os error 28)\n";
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"--exact", "direct_multicast_works"}, 1, lost},
      {{"--format", "json", "--exact", "direct_multicast_works"}, 1, lost},
      {{"--format", "junit", "--exact", "direct_multicast_works"}, 1, lost},
      {{"--list"}, 1, lost},
      {{"--help"}, 1, lost},
      // Usage errors go to stderr and keep their status.
      {{"--bogus"},
       2,
       "error: unknown option '--bogus'\n\nusage: hardware_e2e_probe [OPTIONS] [FILTER...]\n"
       "Try 'hardware_e2e_probe --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
    const ProcessResult result = run(c.arguments, {}, ChildStdout::DevFull);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // The whole of stderr is compared, so the error has to appear once and with nothing around it.
    EXPECT_EQ(result.err, c.err);
  }
  // A failed scenario stays a failure (1), with the same error line.
  const ProcessResult failed =
      run({"--exact", "direct_multicast_works"}, {{"ZELK_PROBE_ACTION", "exit:1"}}, ChildStdout::DevFull);
  // A failed scenario and a lost report both give 1, so this status cannot tell them apart. It
  // shows that the two together do not add up to another status.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "error: writing the report: No space left on device (os error 28)\n");
}

// With descriptor 1 closed, the next file opened may be given number 1, and text meant for stdout
// would then land in that file. The JUnit report must not become that file.
TEST_F(SuiteEngineTest, AClosedStdoutDoesNotTurnTheJunitReportIntoIt) {
  const auto report = scratch_.path() / "report.xml";
  const ProcessResult result =
      run({"--junit-xml", report.string(), "--exact", "direct_multicast_works"}, {}, ChildStdout::Closed);
  // Unlike a full stdout, a closed one is no error: status 0 and nothing on stderr.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string xml = read_file(report);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << xml;
  // The console output opens with a line such as "running 3 tests", so this word in the file would
  // mean that stdout text got into it.
  EXPECT_EQ(xml.find("running"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"hardware_e2e\" name=\"direct_multicast_works\""), std::string::npos) << xml;
  EXPECT_EQ(read_probe_launches(records()).size(), 1U);
}

// `hardware_e2e | head` once head has gone: the run goes on to its end, says
// why its report is lost, and the JUnit report is written whole all the same.
TEST_F(SuiteEngineTest, AReaderThatWentAwayIsAReportErrorNotADeathBySigpipe) {
  const auto report = scratch_.path() / "report.xml";
  const ProcessResult result =
      run({"--junit-xml", report.string(), "--exact", "direct_multicast_works", "all_tile_reduction_works"}, {},
          ChildStdout::BrokenPipe);
  // Checked before the status, because a process ended by SIGPIPE has a signal and no exit status
  // of its own.
  EXPECT_TRUE(result.exited) << "signal " << result.signal;
  // Both scenarios pass, as the failures count below shows, so the 1 comes from the lost report
  // alone.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: writing the report: Broken pipe (os error 32)\n");
  const std::string xml = read_file(report);
  EXPECT_NE(xml.find("tests=\"2\" failures=\"0\""), std::string::npos) << xml;
  EXPECT_TRUE(xml.ends_with("</testsuites>\n")) << xml;
  EXPECT_EQ(read_probe_launches(records()).size(), 2U) << "the run was not cut short";
}

// Paths that would block the run or destroy something are refused before
// anything runs (a FIFO that nobody reads would hold the report for ever), and so is a card lock file given as a
// relative path.
TEST_F(SuiteEngineTest, ReportPathsAndALockFileThatCannotServeAreRefusedBeforeTheRun) {
  const std::filesystem::path fifo = scratch_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Only the path is made, not the file, so the last check of this test can tell whether any run
  // created it.
  const std::filesystem::path lock = scratch_.path() / "card.lock";
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    int exit_code;
    std::string err;
  };
  const std::string usage =
      "\n\nusage: hardware_e2e_probe [OPTIONS] [FILTER...]\nTry 'hardware_e2e_probe --help' for more information.\n";
  // A well-formed path that cannot serve gives 1 and one error line. A malformed value is a usage
  // error, with 2 and the usage text.
  const Case cases[] = {
      {{"--junit-xml", fifo.string()},
       {},
       1,
       "error: cannot write the JUnit report to '" + fifo.string() +
           "': it is a FIFO that no process has open for reading\n"},
      {{},
       {{"XML_OUTPUT_FILE", lock.string()}},
       1,
       "error: cannot write the JUnit report to '" + lock.string() + "': it is the card lock file\n"},
      {{},
       {{"TEST_SHARD_STATUS_FILE", fifo.string()}},
       1,
       "error: cannot create the shard status file '" + fifo.string() +
           "': it is a FIFO that no process has open for reading\n"},
      {{},
       {{"ZELK_CARD_LOCK_FILE", "card.lock"}},
       2,
       "error: invalid ZELK_CARD_LOCK_FILE value 'card.lock': expected an absolute path, or an empty value for no "
       "card lock" +
           usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Environment environment = c.environment;
    // A default again: the relative path of the last case stays in place, while the others get
    // this absolute one. The second case needs it, since its report path must equal the lock
    // file's.
    environment.emplace("ZELK_CARD_LOCK_FILE", lock.string());
    const ProcessResult result = run(c.arguments, environment);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(read_probe_launches(records()).empty());
  EXPECT_FALSE(std::filesystem::exists(lock)) << "nothing was written over the lock file";
}

}  // namespace
}  // namespace zelk_runtime::testing

namespace zelk_runtime::testing {
namespace {

// What the host does wrong is an error of the host (exit 3 when nothing
// else failed), never a failure of the card: a stdout whose reader left
// while runners write to it, and a TMPDIR the GEMM runner cannot write.
TEST_F(SuiteEngineTest, AHostFaultIsAnErrorAndNotAFailureOfTheCard) {
  const std::filesystem::path line = scratch_.path() / "line";
  // The temporary stream is destroyed at the end of this statement, so the line is flushed and the
  // file closed before any runner reads it.
  std::ofstream(line) << "a runner's line\n";
  const std::filesystem::path report = scratch_.path() / "report.xml";
  struct Case {
    std::string description;
    std::vector<std::string> options;
    std::string failures;
    std::string errors;
  };
  // The 19 errors are the suite's 20 scenarios less the one that --skip takes out. With
  // --capture-runner-output the runners write to pipes that the suite reads, so the departed
  // reader does not reach them and no scenario has an error.
  const Case cases[] = {
      {"runners write to the suite's stdout, whose reader left", {}, "0", "19"},
      {"runners write through the suite's pipes", {"--capture-runner-output"}, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> arguments = {"--skip", "blocked_gemm", "--junit-xml", report.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ProcessResult result = run(arguments, {{"ZELK_PROBE_STDOUT_BYTES", line.string()}}, ChildStdout::BrokenPipe);
    // Both cases give 1, even the one with 19 host errors, because the lost report decides the
    // status. Status 3 for a host fault is checked in the loop further down, where stdout is
    // captured.
    EXPECT_EQ(result.exit_code, 1) << "the report on stdout was lost: " << result.err;
    const std::string xml = read_file(report);
    EXPECT_NE(xml.find(fmt::format("failures=\"{}\" errors=\"{}\"", c.failures, c.errors)), std::string::npos) << xml;
    if (c.errors != "0") {
      EXPECT_NE(xml.find("failed with signal: 13 (SIGPIPE), after the suite&apos;s output, which its runner writes to, "
                         "was closed\" type=\"infrastructure\""),
                std::string::npos)
          << xml;
    }
  }

  // The first path does not exist, which gives error 2 (ENOENT). The second exists but is no
  // directory, which gives error 20 (ENOTDIR).
  for (const std::string tmpdir : {"/nonexistent/tmp", "/dev/null"}) {
    SCOPED_TRACE(tmpdir);
    // The runs above and the previous pass share this directory. Emptying it makes the launch
    // check at the end of the loop speak for this run only.
    std::filesystem::remove_all(records());
    std::filesystem::create_directory(records());
    const ProcessResult result = run({"--exact", "blocked_gemm_with_cycle_profile_works"}, {{"TMPDIR", tmpdir}});
    EXPECT_EQ(result.exit_code, 3) << result.out << result.err;
    // The text stops at the dash and the next check starts again at ".capnp", so the part of the
    // file name in between is not compared.
    const std::string expected = fmt::format(
        "unexpected error: TMPDIR '{0}': cannot write the GEMM profile {0}/zelk-stack-gemm-profile-", tmpdir);
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(tmpdir == "/dev/null" ? ".capnp there: Not a directory (os error 20)\n"
                                                    : ".capnp there: No such file or directory (os error 2)\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(read_probe_launches(records()).empty()) << "no runner was launched";
  }
}

}  // namespace
}  // namespace zelk_runtime::testing
