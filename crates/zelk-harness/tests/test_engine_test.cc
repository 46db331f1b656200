// The harness as test engines and CI matrices run it: one shard of the
// selection, from --shard or from the engines' variables; the status file
// that tells an engine the suite shards; the report path from XML_OUTPUT_FILE.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_line.h"
#include "harness_run.h"
#include "selection.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_harness {
namespace {

using test_support::drive;
using test_support::Outcome;
using zelk_testing::read_file;
using zelk_testing::ScratchDirectory;

void passes() {}

// Seven entries, with d_ignored in the middle at position 3. The host and graph suffixes give the
// filters groups that are spread over the registry, so a shard of a filtered selection differs
// from a filtered shard of the registry.
const ScenarioEntry REGISTRY[] = {
    {"a_host", &passes, {}},  {"b_graph", &passes, {}}, {"c_host", &passes, {}},  {"d_ignored", &passes, {}, true},
    {"e_graph", &passes, {}}, {"f_host", &passes, {}},  {"g_graph", &passes, {}},
};

// Indices are positions in this file's REGISTRY, whether they come from a whole selection or from
// one shard of it.
std::string names(const std::vector<std::size_t>& indices) {
  std::vector<std::string_view> out;
  for (std::size_t i : indices) out.push_back(REGISTRY[i].name);
  return fmt::format("{}", fmt::join(out, ","));
}

// ---- Selection ------------------------------------------------------------------

TEST(HarnessShard, ShardsPartitionEverySelection) {
  // Covers each way to narrow a selection, among them one that matches nothing. With up to four
  // shards, selections of three entries or fewer also produce empty shards, which must be valid.
  const SelectionCriteria criteria[] = {
      {},
      {.filters = {"host"}},
      {.skip_patterns = {"graph"}},
      {.filters = {"_"}, .skip_patterns = {"c_", "f_"}},
      {.filters = {"a_host", "e_graph", "g_graph"}, .exact = true},
      {.ignored_mode = IgnoredMode::Include},
      {.ignored_mode = IgnoredMode::Only},
      {.filters = {"nothing"}},
  };
  for (const SelectionCriteria& base : criteria) {
    // The selection without a shard is the reference. The shards are compared with it, so the test
    // needs no expected names of its own.
    const Selection whole = select_scenarios(REGISTRY, base);
    for (std::uint32_t count = 1; count <= 4; ++count) {
      SCOPED_TRACE(fmt::format("filters=[{}] skip=[{}] mode={} count={}", fmt::join(base.filters, ","),
                               fmt::join(base.skip_patterns, ","), static_cast<int>(base.ignored_mode), count));
      std::vector<std::size_t> all_selected;
      std::vector<std::size_t> all_run;
      for (std::uint32_t index = 0; index < count; ++index) {
        // Only the shard differs from the base criteria, so a difference in the result can come
        // only from sharding.
        SelectionCriteria sharded = base;
        sharded.shard = Shard{.index = index, .count = count};
        const Selection part = select_scenarios(REGISTRY, sharded);
        std::vector<std::size_t> every_count_th;
        // Shards deal out the selection in turn: shard index takes positions index, index + count,
        // index + 2 * count and so on. Of all seven entries with count 3, shard 0 takes positions
        // 0, 3 and 6, which are a_host, d_ignored and g_graph.
        for (std::size_t i = index; i < whole.selected.size(); i += count) every_count_th.push_back(whole.selected[i]);
        EXPECT_EQ(part.selected, every_count_th) << "shard " << index + 1;
        // Entries that belong to other shards count as filtered out, together with those the
        // filters dropped. A shard of three out of seven reports 4.
        EXPECT_EQ(part.filtered_out, std::size(REGISTRY) - part.selected.size()) << "shard " << index + 1;
        all_selected.insert(all_selected.end(), part.selected.begin(), part.selected.end());
        all_run.insert(all_run.end(), part.to_run.begin(), part.to_run.end());
      }
      // Kept with duplicates: equal to the selection means every entry lies
      // in exactly one shard.
      std::ranges::sort(all_selected);
      // Shards are joined one after another, so the indices are interleaved; sorting restores
      // registry order, which is the order of the whole selection.
      std::ranges::sort(all_run);
      EXPECT_EQ(all_selected, whole.selected);
      // Checked separately from the selection, because an ignored entry takes a place in a shard
      // but does not run.
      EXPECT_EQ(all_run, whole.to_run);
    }
  }
}

// Filters apply first and the shard is cut from what is left. "host" leaves a_host, c_host and
// f_host, so shard 1 of 2 is c_host. Cutting the registry first would have given positions 1, 3
// and 5, and f_host instead.
TEST(HarnessShard, ShardsFollowTheSelectionNotTheRegistry) {
  struct Case {
    SelectionCriteria criteria;
    std::string expected;
  };
  // Shard holds a zero-based index and a count, so Shard{0, 3} is what the command line calls 1/3.
  // Shard{8, 9} lies past the seven entries and is simply empty, with all seven counted as
  // filtered out.
  const Case cases[] = {
      {{.shard = Shard{0, 3}}, "selected=[a_host,d_ignored,g_graph] run=[a_host,g_graph] filtered_out=4"},
      {{.shard = Shard{1, 3}}, "selected=[b_graph,e_graph] run=[b_graph,e_graph] filtered_out=5"},
      {{.filters = {"host"}, .shard = Shard{1, 2}}, "selected=[c_host] run=[c_host] filtered_out=6"},
      {{.skip_patterns = {"a_", "b_"}, .shard = Shard{0, 2}},
       "selected=[c_host,e_graph,g_graph] run=[c_host,e_graph,g_graph] filtered_out=4"},
      {{.ignored_mode = IgnoredMode::Only, .shard = Shard{0, 2}},
       "selected=[d_ignored] run=[d_ignored] filtered_out=6"},
      {{.ignored_mode = IgnoredMode::Only, .shard = Shard{1, 2}}, "selected=[] run=[] filtered_out=7"},
      {{.shard = Shard{8, 9}}, "selected=[] run=[] filtered_out=7"},
  };
  for (const Case& c : cases) {
    const Selection s = select_scenarios(REGISTRY, c.criteria);
    EXPECT_EQ(fmt::format("selected=[{}] run=[{}] filtered_out={}", names(s.selected), names(s.to_run), s.filtered_out),
              c.expected);
  }
}

// ---- Where the shard, the status file and the report path come from ---------------

struct SourceCase {
  std::vector<std::string_view> args;
  // The variables the parser sees come from here and not from the real process, so a test engine
  // that shards this very test binary does not disturb the results.
  ProcessEnvironment environment;
  std::string expected;  // "shard=K/N status=PATH junit=PATH", or the usage error
};

// Reduces a parse to one line, so that a successful result and a usage error can be compared in
// the same way. Only the message of an error is kept.
std::string parse_and_describe(const SourceCase& c) {
  const auto parsed = parse_command_line(c.args, c.environment);
  if (!parsed) return "error: " + parsed.error().message;
  const std::optional<Shard>& shard = parsed->selection.shard;
  return fmt::format("shard={} status={} junit={}",
                     shard ? fmt::format("{}/{}", shard->index + 1, shard->count) : std::string("none"),
                     parsed->shard_status_file.value_or("none"), parsed->junit_xml_path.value_or("none"));
}

// The order is --shard, then the TEST_ pair, then the GTEST_ pair, and a source that is passed
// over is not even checked. That is why some cases put values in the lower sources that would be
// errors if they were read.
TEST(HarnessShard, TakesTheShardFromTheOptionElseTheFirstPairOfVariables) {
  // Variables count from zero and the option from one: an index of 3 with a total of 4 means shard
  // 4/4. Leading zeros are read as decimal, so 007/010 is 7/10. Under --help a lone
  // TEST_SHARD_INDEX is tolerated, although it is an error for a run.
  const SourceCase cases[] = {
      {{}, {}, "shard=none status=none junit=none"},
      {{"--shard", "1/1"}, {}, "shard=1/1 status=none junit=none"},
      {{"--shard", "3/4"}, {}, "shard=3/4 status=none junit=none"},
      {{"--shard=4/4", "host"}, {}, "shard=4/4 status=none junit=none"},
      {{"--shard", "007/010"}, {}, "shard=7/10 status=none junit=none"},
      {{"--list", "--shard", "2/3"}, {}, "shard=2/3 status=none junit=none"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "0"}})},
       "shard=1/4 status=none junit=none"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "3"}})},
       "shard=4/4 status=none junit=none"},
      {{},
       {.variables = test_support::variables({{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "2"}})},
       "shard=3/3 status=none junit=none"},
      // The TEST_ pair comes first; the GTEST_ pair is not read then.
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "2"},
                                              {"TEST_SHARD_INDEX", "0"},
                                              {"GTEST_TOTAL_SHARDS", "3"},
                                              {"GTEST_SHARD_INDEX", "9"}})},
       "shard=1/2 status=none junit=none"},
      // --shard comes first of all; no variable is read then.
      {{"--shard", "2/2"},
       {.variables = test_support::variables(
            {{"TEST_TOTAL_SHARDS", "x"}, {"TEST_SHARD_INDEX", "y"}, {"GTEST_SHARD_INDEX", "1"}})},
       "shard=2/2 status=none junit=none"},
      {{"--help"},
       {.variables = test_support::variables({{"TEST_SHARD_INDEX", "1"}})},
       "shard=none status=none junit=none"},
      // The status file is created whatever the shard's source, or with none.
      {{},
       {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", "/tmp/status"}})},
       "shard=none status=/tmp/status junit=none"},
      {{"--shard", "1/2"},
       {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", "s"}})},
       "shard=1/2 status=s junit=none"},
      {{},
       {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", ""}})},
       "shard=none status=none junit=none"},
      // XML_OUTPUT_FILE: used unless --junit-xml is given or the run lists.
      {{},
       {.variables = test_support::variables({{"XML_OUTPUT_FILE", "out/test.xml"}})},
       "shard=none status=none junit=out/test.xml"},
      {{"--format", "junit"},
       {.variables = test_support::variables({{"XML_OUTPUT_FILE", "t.xml"}})},
       "shard=none status=none junit=t.xml"},
      {{"--junit-xml", "mine.xml"},
       {.variables = test_support::variables({{"XML_OUTPUT_FILE", "engine.xml"}})},
       "shard=none status=none junit=mine.xml"},
      {{"--list"},
       {.variables = test_support::variables({{"XML_OUTPUT_FILE", "engine.xml"}})},
       "shard=none status=none junit=none"},
      {{}, {.variables = test_support::variables({{"XML_OUTPUT_FILE", ""}})}, "shard=none status=none junit=none"},
  };
  for (const SourceCase& c : cases) {
    // The expected text is the only label of a case, so it is what identifies a failing one.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(parse_and_describe(c), c.expected);
  }
}

// Each message names the option or variable the bad value came from, since an engine sets the
// variables without the user seeing them.
TEST(HarnessShard, RejectsBadShardsNamingWhereTheyCameFrom) {
  // 4294967295 is the largest 32-bit unsigned value. The number one above it must be refused,
  // since wrapping it around would give 0.
  const std::string form = ": expected K/N, whole numbers with 1 <= K <= N <= 4294967295";
  const std::string too_large = ": expected a whole number from 1 to 4294967295";
  const std::string shard_form = ": expected K/N, whole numbers with 1 <= K <= N <= 4294967295";
  // The range in an index message follows from the total: with a total of 4 the valid indices are
  // 0 to 3, so 4 is refused. The total is therefore checked first. Signs, spaces and a second
  // slash are refused too, and control characters in a value are printed escaped so that they
  // cannot act on the terminal.
  const SourceCase cases[] = {
      {{"--shard", "0/4"}, {}, "error: invalid --shard value '0/4'" + form},
      {{"--shard", "5/4"}, {}, "error: invalid --shard value '5/4'" + form},
      {{"--shard", "1/0"}, {}, "error: invalid --shard value '1/0'" + form},
      {{"--shard", "4"}, {}, "error: invalid --shard value '4'" + form},
      {{"--shard", "/4"}, {}, "error: invalid --shard value '/4'" + form},
      {{"--shard", "1/"}, {}, "error: invalid --shard value '1/'" + form},
      {{"--shard", "1/2/3"}, {}, "error: invalid --shard value '1/2/3'" + form},
      {{"--shard", "a/b"}, {}, "error: invalid --shard value 'a/b'" + form},
      {{"--shard", "+1/4"}, {}, "error: invalid --shard value '+1/4'" + form},
      {{"--shard", "-1/4"}, {}, "error: invalid --shard value '-1/4'" + form},
      {{"--shard", " 1/4"}, {}, "error: invalid --shard value ' 1/4'" + form},
      {{"--shard", "1 / 4"}, {}, "error: invalid --shard value '1 / 4'" + form},
      {{"--shard="}, {}, "error: invalid --shard value ''" + form},
      {{"--shard", "1/99999999999"}, {}, "error: invalid --shard value '1/99999999999'" + shard_form},
      {{"--shard", "4294967296/4294967296"}, {}, "error: invalid --shard value '4294967296/4294967296'" + shard_form},
      {{"--shard"}, {}, "error: option '--shard' requires a value"},
      {{"--shard", "1/2", "--shard=2/2"}, {}, "error: option '--shard' given more than once"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}})},
       "error: invalid TEST_TOTAL_SHARDS value '0': expected a whole number from 1 to 4294967295"},
      // Empty counts as unset: half a pair is still refused.
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", ""}, {"TEST_SHARD_INDEX", "0"}})},
       "error: TEST_SHARD_INDEX is set but TEST_TOTAL_SHARDS is not"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "four"}, {"TEST_SHARD_INDEX", "0"}})},
       "error: invalid TEST_TOTAL_SHARDS value 'four': expected a whole number from 1 to 4294967295"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "99999999999"}, {"TEST_SHARD_INDEX", "0"}})},
       "error: invalid TEST_TOTAL_SHARDS value '99999999999'" + too_large},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "4"}})},
       "error: invalid TEST_SHARD_INDEX value '4': expected a whole number from 0 to 3 (below TEST_TOTAL_SHARDS)"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "-1"}})},
       "error: invalid TEST_SHARD_INDEX value '-1': expected a whole number from 0 to 3 (below TEST_TOTAL_SHARDS)"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", ""}})},
       "error: TEST_TOTAL_SHARDS is set but TEST_SHARD_INDEX is not"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "99999999999"}})},
       "error: invalid TEST_SHARD_INDEX value '99999999999': expected a whole number from 0 to 3 (below "
       "TEST_TOTAL_SHARDS)"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "\x1b[2J"}})},
       "error: invalid TEST_SHARD_INDEX value \"\\u{1b}[2J\": expected a whole number from 0 to 3 (below "
       "TEST_TOTAL_SHARDS)"},
      {{},
       {.variables = test_support::variables({{"TEST_SHARD_INDEX", "1"}})},
       "error: TEST_SHARD_INDEX is set but TEST_TOTAL_SHARDS is not"},
      {{},
       {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "2"}})},
       "error: TEST_TOTAL_SHARDS is set but TEST_SHARD_INDEX is not"},
      // A half-set TEST_ pair is an error even when the GTEST_ pair is whole:
      // running every scenario on every host is what sharding must prevent.
      {{},
       {.variables = test_support::variables(
            {{"TEST_TOTAL_SHARDS", "2"}, {"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "0"}})},
       "error: TEST_TOTAL_SHARDS is set but TEST_SHARD_INDEX is not"},
      {{},
       {.variables = test_support::variables({{"GTEST_SHARD_INDEX", "0"}})},
       "error: GTEST_SHARD_INDEX is set but GTEST_TOTAL_SHARDS is not"},
      {{},
       {.variables = test_support::variables({{"GTEST_TOTAL_SHARDS", "3"}})},
       "error: GTEST_TOTAL_SHARDS is set but GTEST_SHARD_INDEX is not"},
      {{},
       {.variables = test_support::variables({{"GTEST_TOTAL_SHARDS", "0"}, {"GTEST_SHARD_INDEX", "0"}})},
       "error: invalid GTEST_TOTAL_SHARDS value '0': expected a whole number from 1 to 4294967295"},
      {{},
       {.variables = test_support::variables({{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "3"}})},
       "error: invalid GTEST_SHARD_INDEX value '3': expected a whole number from 0 to 2 (below GTEST_TOTAL_SHARDS)"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(parse_and_describe(c), c.expected);
  }
}

// ---- Running and listing one shard ---------------------------------------------------

TEST(HarnessShard, RunsAndListsOnlyItsShard) {
  // Shard 1/3 holds a_host, d_ignored and g_graph. The ignored one is counted but not run, which
  // gives 2 passed, 1 ignored and 4 filtered out, seven in all.
  const Outcome run = drive(REGISTRY, {"--format", "terse", "--shard", "1/3"}, {});
  EXPECT_EQ(run.status, EXIT_ALL_PASSED);
  // Only the beginning and the counts are matched, because the summary ends with a time that
  // differs between runs.
  EXPECT_TRUE(run.out.starts_with("running 3 tests\n") &&
              run.out.find("\n\ntest result: ok. 2 passed; 0 failed; "
                           "1 ignored; 0 measured; 4 filtered out; ") != std::string::npos)
      << run.out;

  // The ignored entry is listed too, so an engine that lists a shard sees the same three tests
  // that the run announces.
  const std::string listing = "a_host: test\nd_ignored: test\ng_graph: test\n\n3 tests, 0 benchmarks\n";
  // The same listing must come from the option and from either pair of variables, where index 0 of
  // 3 corresponds to 1/3.
  EXPECT_EQ(drive(REGISTRY, {"--list", "--shard", "1/3"}, {}).out, listing);
  EXPECT_EQ(drive(REGISTRY, {"--list"},
                  {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "0"}})})
                .out,
            listing);
  EXPECT_EQ(drive(REGISTRY, {"--list"},
                  {.variables = test_support::variables({{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "0"}})})
                .out,
            listing);
  // The filter leaves three host entries, and the second of two shards takes only the middle one.
  // The terse listing has no summary line.
  EXPECT_EQ(drive(REGISTRY, {"--list", "--format=terse", "--shard=2/2", "host"}, {}).out, "c_host: test\n");

  // Half a pair stops the program before anything is listed. A listing of all tests here would let
  // each host take the full set without notice.
  const Outcome bad = drive(REGISTRY, {"--list"}, {.variables = test_support::variables({{"TEST_TOTAL_SHARDS", "3"}})});
  EXPECT_EQ(bad.status, EXIT_USAGE_ERROR);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: TEST_TOTAL_SHARDS is set but TEST_SHARD_INDEX is not\n\nusage: ")) << bad.err;
}

TEST(HarnessShard, CreatesTheStatusFileBeforeListingOrRunning) {
  const ScratchDirectory scratch;
  const std::string status = (scratch.path() / "status").string();
  // The three rounds are a listing, a run of one shard and a plain run. The file must appear in
  // all of them, as it tells the engine that the suite handles sharding itself.
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"--list"}, {"--shard", "2/2"}, {}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    // Removed before each round; otherwise a file left by the round before would satisfy the
    // check.
    std::filesystem::remove(status);
    const Outcome outcome =
        drive(REGISTRY, args, {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", status}})});
    EXPECT_EQ(outcome.status, EXIT_ALL_PASSED) << outcome.err;
    EXPECT_TRUE(std::filesystem::exists(status));
  }
  // An existing file keeps its content.
  std::ofstream(status) << "kept";
  EXPECT_EQ(
      drive(REGISTRY, {"a_host"}, {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", status}})}).status,
      EXIT_ALL_PASSED);
  // Creation must not truncate: the file belongs to the engine, and its content is kept as it was.
  EXPECT_EQ(read_file(status), "kept");

  // Neither help nor a usage error creates it.
  std::filesystem::remove(status);
  // Help exits with success, yet must not create the file, because no scenario is listed or run.
  EXPECT_EQ(
      drive(REGISTRY, {"--help"}, {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", status}})}).status,
      EXIT_ALL_PASSED);
  EXPECT_EQ(
      drive(REGISTRY, {"--bogus"}, {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", status}})}).status,
      EXIT_USAGE_ERROR);
  EXPECT_FALSE(std::filesystem::exists(status));

  // The parent directory does not exist, so the file cannot be created there. The harness does not
  // create missing directories.
  const std::string unreachable = (scratch.path() / "missing" / "status").string();
  const Outcome failed =
      drive(REGISTRY, {}, {.variables = test_support::variables({{"TEST_SHARD_STATUS_FILE", unreachable}})});
  // Counts as a failed run and not as a usage error, since the arguments were fine. Going on would
  // leave the engine without the sign that the suite shards.
  EXPECT_EQ(failed.status, EXIT_SOME_FAILED);
  EXPECT_EQ(failed.out, "");  // nothing ran
  EXPECT_EQ(failed.err, "error: cannot create the shard status file '" + unreachable +
                            "': No such file or directory (os error 2)\n");
}

// ---- The report path from XML_OUTPUT_FILE ---------------------------------------------

TEST(HarnessReportPath, WritesTheJunitReportToXmlOutputFileUnlessJunitXmlIsGiven) {
  const ScratchDirectory scratch;
  // Two separate paths, so that the test can tell from which source the report path was taken.
  const std::string engine = (scratch.path() / "engine.xml").string();
  const std::string mine = (scratch.path() / "mine.xml").string();

  // Shard 2/3 holds positions 1 and 4, b_graph and e_graph, so the report must have exactly these
  // two tests.
  const Outcome sharded =
      drive(REGISTRY, {"--shard", "2/3"}, {.variables = test_support::variables({{"XML_OUTPUT_FILE", engine}})});
  EXPECT_EQ(sharded.status, EXIT_ALL_PASSED);
  EXPECT_TRUE(sharded.out.starts_with("running 2 tests\n")) << sharded.out;  // the pretty report stays on stdout
  // The report is read after drive has returned, when it is complete.
  const std::string report = read_file(engine);
  EXPECT_TRUE(report.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n")) << report;
  EXPECT_NE(report.find("<testsuite name=\"hardware_e2e\" tests=\"2\" failures=\"0\""), std::string::npos) << report;
  EXPECT_NE(report.find("name=\"b_graph\""), std::string::npos) << report;
  EXPECT_NE(report.find("name=\"e_graph\""), std::string::npos) << report;

  // Removes the report of the first run, so that finding no file below proves that the second run
  // did not write one there.
  std::filesystem::remove(engine);
  EXPECT_EQ(
      drive(REGISTRY, {"--junit-xml", mine}, {.variables = test_support::variables({{"XML_OUTPUT_FILE", engine}})})
          .status,
      EXIT_ALL_PASSED);
  // The option replaces the variable; the report is not written to both places.
  EXPECT_TRUE(read_file(mine).starts_with("<?xml")) << "--junit-xml wins";
  EXPECT_FALSE(std::filesystem::exists(engine));

  // A listing runs nothing, so it leaves no report that an engine could take for the result of a
  // run.
  const Outcome listed =
      drive(REGISTRY, {"--list"}, {.variables = test_support::variables({{"XML_OUTPUT_FILE", engine}})});
  EXPECT_EQ(listed.status, EXIT_ALL_PASSED) << listed.err;
  EXPECT_FALSE(std::filesystem::exists(engine));

  const std::string unwritable = (scratch.path() / "missing" / "test.xml").string();
  // The scenarios themselves all succeed here, so the failure status can come only from the
  // report. A lost report has to fail the run, as the engine reads its results from that file.
  const Outcome failed = drive(REGISTRY, {}, {.variables = test_support::variables({{"XML_OUTPUT_FILE", unwritable}})});
  EXPECT_EQ(failed.status, EXIT_SOME_FAILED);
  EXPECT_EQ(failed.err,
            "error: cannot write the JUnit report to '" + unwritable + "': No such file or directory (os error 2)\n");
}

TEST(HarnessShard, HelpNamesTheOptionAndTheVariables) {
  const std::string help = usage_text("suite");
  // The variables of a pair are searched for together, so the help must name each pair side by
  // side and in this order.
  for (std::string_view text : {"--shard K/N", "TEST_TOTAL_SHARDS, TEST_SHARD_INDEX",
                                "GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE", "XML_OUTPUT_FILE"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zelk_harness
