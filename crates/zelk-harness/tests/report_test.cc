// The harness end to end through drive_harness: a small fake registry run
// through every output format and captured, the listings, the exit statuses,
// and the JUnit reports checked with a real XML parser (xmllint, from the
// Debian package libxml2-utils, started as a child process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command_line.h"
#include "driver.h"
#include "harness_run.h"
#include "report_text.h"
#include "reporter.h"
#include "xml_document.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"
#include "zelk/testing/strict_json.h"
#include "zelk/text/version_text.h"

namespace zelk_harness {
namespace {

using test_support::json_lines;
using test_support::lines_of;
using test_support::without_times;

using namespace std::chrono_literals;

using test_support::MemoryStream;
using test_support::Outcome;

// ---- The fake registry ------------------------------------------------------

struct NotAStdException {};

// Holds a line feed and the five characters that XML reserves, so one message shows how each
// format escapes: a backslash escape in JSON, references in an XML attribute, fewer references in
// XML element text.
const std::string LINE_FEED_MESSAGE = "expected 4\nbut got 5 <&> \"x\" 'y'";
// Control characters, DEL, an invalid byte, an overlong form, CR LF, a valid
// two-byte character and a truncated sequence at the end.
const std::string ODD_MESSAGE = "bell\x07 esc\x1b[31m red\x7f bad\xff\xc0\x80 cr\r\ntab\t caf\xc3\xa9 cut\xe2\x82";
// Expected wherever a report cannot carry a byte as it stands. JSON needs it only for invalid
// UTF-8. XML needs it for BEL and ESC too, because XML 1.0 forbids those characters even as
// references.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
// As the pretty and terse failures sections show it: escaped, line by line.
const std::string ODD_MESSAGE_SHOWN = R"(bell\u{7} esc\u{1b}[31m red\u{7f} bad\x{ff}\x{c0}\x{80} cr\r)"
                                      "\ntab\t caf\xc3\xa9 "
                                      R"(cut\x{e2}\x{82})";

// Shared by a_passes and f_is_ignored, so a run that selects the ignored scenario also passes.
void passes() {}
void fails_with_line_feed() { throw std::runtime_error(LINE_FEED_MESSAGE); }
// The thrown object has no what(), so the report can only name its type; see NON_STD_MESSAGE.
void throws_non_std() { throw NotAStdException{}; }
void throws_int() { throw 7; }
void fails_with_odd_bytes() { throw std::runtime_error(ODD_MESSAGE); }

// Compared only as text, as the source_path of the JSON listing.
constexpr std::string_view FAKE_FILE = "crates/zelk-runtime/tests/fake_scenarios.cc";

const ScenarioEntry REGISTRY[] = {
    {"a_passes", &passes, {FAKE_FILE, 10, 15, 23}},
    {"b_fails_with_line_feed", &fails_with_line_feed, {FAKE_FILE, 11, 15, 37}},
    {"c_throws_non_std", &throws_non_std, {FAKE_FILE, 12, 15, 31}},
    {"d_throws_int", &throws_int, {FAKE_FILE, 13, 15, 27}},
    {"e_fails_with_odd_bytes", &fails_with_odd_bytes, {FAKE_FILE, 14, 15, 37}},
    {"f_is_ignored", &passes, {FAKE_FILE, 15, 15, 27}, true},
};

// Spells the demangled type with its namespaces, so renaming or moving NotAStdException changes
// this text. It is pasted unescaped into the expected JSON and XML, which works because it has no
// character that either format escapes.
const std::string NON_STD_MESSAGE =
    "scenario failed with an exception that is not a std::exception "
    "(type zelk_harness::(anonymous namespace)::NotAStdException)";
const std::string INT_MESSAGE = "scenario failed with an exception that is not a std::exception (type int)";

// ---- Running the harness ----------------------------------------------------

struct Environment {
  // Passed on as the value of ZELK_TEST_THREADS. Left empty, a run takes its thread count from the
  // arguments or from the processor count given in run.
  std::optional<std::string> test_threads_variable;
};

// Reports two online processors whatever the real machine has, so a run without --test-threads
// uses two threads. The JUnit test relies on this when it expects test_threads to be 2.
Outcome run(std::span<const ScenarioEntry> registry, std::vector<std::string_view> args, Environment env = {}) {
  return test_support::drive(registry, args,
                             {.variables = test_support::variables({{"ZELK_TEST_THREADS", env.test_threads_variable}}),
                              .online_processors = 2});
}

// Shorthand for the fake registry, which most tests here use; the span overload serves tests that
// bring their own entries.
Outcome run(std::vector<std::string_view> args, Environment env = {}) { return run(REGISTRY, std::move(args), env); }

// ---- Reading JSON lines ----------------------------------------------------

using test_support::XmlDocument;
using zelk_testing::Json;
using zelk_testing::parse_json;

// ---- The formats ------------------------------------------------------------

const std::string FAILURES_AND_RESULT =
    "\n"
    "failures:\n"
    "\n"
    "---- b_fails_with_line_feed stdout ----\n" +
    LINE_FEED_MESSAGE +
    "\n"
    "\n"
    "---- c_throws_non_std stdout ----\n" +
    NON_STD_MESSAGE +
    "\n"
    "\n"
    "---- d_throws_int stdout ----\n" +
    INT_MESSAGE +
    "\n"
    "\n"
    "---- e_fails_with_odd_bytes stdout ----\n" +
    ODD_MESSAGE_SHOWN +
    "\n"
    "\n"
    "failures:\n"
    "    b_fails_with_line_feed\n"
    "    c_throws_non_std\n"
    "    d_throws_int\n"
    "    e_fails_with_odd_bytes\n"
    "\n"
    "test result: FAILED. 1 passed; 4 failed; 1 ignored; 0 measured; 0 filtered out; finished in Ts\n";

// The ignored scenario is last in the registry but comes first in the output, before any result.
// The failures section then repeats each failed name with its message, and once more as a plain
// list of names.
TEST(HarnessReport, PrettyFormat) {
  // With one worker the scenarios finish in registry order, so the whole output can be compared as
  // one string.
  const Outcome outcome = run({"--test-threads", "1"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  EXPECT_EQ(outcome.err, "");
  // Only the durations are replaced, for example "<0.001s>" by "<T>"; all other bytes must match.
  EXPECT_EQ(without_times(outcome.out),
            "running 6 tests\n"
            "test f_is_ignored ... ignored\n"
            "test a_passes ... ok <T>\n"
            "test b_fails_with_line_feed ... FAILED <T>\n"
            "test c_throws_non_std ... FAILED <T>\n"
            "test d_throws_int ... FAILED <T>\n"
            "test e_fails_with_odd_bytes ... FAILED <T>\n" +
                FAILURES_AND_RESULT);
}

TEST(HarnessReport, TerseFormat) {
  const Outcome outcome = run({"--format=terse", "--test-threads=1"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  EXPECT_EQ(outcome.err, "");
  // One mark per scenario: i for f_is_ignored, a dot for a_passes, then F for each of b to e. What
  // follows the marks is the same text as in the pretty format.
  EXPECT_EQ(without_times(outcome.out), "running 6 tests\ni.FFFF\n" + FAILURES_AND_RESULT);
}

// The filter leaves a single scenario, so the header says "1 test" in the singular. The other five
// count as filtered out, f_is_ignored among them, which is why the ignored count is 0 here.
TEST(HarnessReport, PrettyAndTerseWhenAllPass) {
  const std::string result =
      "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out; finished in Ts\n";
  EXPECT_EQ(without_times(run({"a_passes"}).out), "running 1 test\ntest a_passes ... ok <T>\n" + result);
  EXPECT_EQ(without_times(run({"--format", "terse", "a_passes"}).out), "running 1 test\n.\n" + result);
}

TEST(HarnessReport, JsonFormatParsesBackLineByLine) {
  const Outcome outcome = run({"--format", "json", "--test-threads", "1"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  EXPECT_EQ(outcome.err, "");
  std::vector<Json> events = json_lines(outcome.out);
  // One run event, one suite start, one ignored event, a start and an end for each of the five
  // scenarios that run, and one summary: 1 + 1 + 1 + 10 + 1 = 14. The assertion stops the test
  // here because the code below indexes up to the last event.
  ASSERT_EQ(events.size(), 14U) << outcome.out;
  // First, where the run happened.
  EXPECT_EQ(events[0].keys(), (std::vector<std::string>{"type", "event", "hostname", "timestamp", "test_threads"}));
  EXPECT_EQ(events[0]["event"].str(), "run");
  EXPECT_EQ(events[0]["test_threads"].str(), "1");
  // Dropping the run event shifts the indexes: 0 is now the suite start, 1 the ignored scenario, 2
  // to 11 the start and end pairs, and 12 the summary.
  events.erase(events.begin());

  EXPECT_EQ(events[0].keys(), (std::vector<std::string>{"type", "event", "test_count"}));
  EXPECT_EQ(events[0]["type"].str(), "suite");
  EXPECT_EQ(events[0]["event"].str(), "started");
  EXPECT_EQ(events[0]["test_count"].number(), 6);

  EXPECT_EQ(events[1].keys(), (std::vector<std::string>{"type", "name", "event"}));
  EXPECT_EQ(events[1]["name"].str(), "f_is_ignored");
  EXPECT_EQ(events[1]["event"].str(), "ignored");

  // Starts at the second scenario, hence the index i - 1 below. In the odd message the control
  // characters survive, since JSON can escape them. The three stray bytes become one U+FFFD each,
  // while the cut-off two-byte sequence at the end becomes a single one.
  const std::pair<std::string, std::string> failures[] = {
      {"b_fails_with_line_feed", LINE_FEED_MESSAGE},
      {"c_throws_non_std", NON_STD_MESSAGE},
      {"d_throws_int", INT_MESSAGE},
      {"e_fails_with_odd_bytes", "bell\x07 esc\x1b[31m red\x7f bad" + R + R + R + " cr\r\ntab\t caf\xc3\xa9 cut" + R},
  };
  // Covers the five scenarios that run; f_is_ignored has no start and end pair, only the event
  // checked above.
  for (std::size_t i = 0; i < 5; ++i) {
    // For i = 1 the pair is events 4 and 5, the start and end of b_fails_with_line_feed. The pairs
    // are adjacent only because the run has one thread.
    const Json& started = events[2 + 2 * i];
    const Json& ended = events[3 + 2 * i];
    const std::string name(REGISTRY[i].name);
    SCOPED_TRACE(name);
    EXPECT_EQ(started.keys(), (std::vector<std::string>{"type", "event", "name"}));
    EXPECT_EQ(started["type"].str(), "test");
    EXPECT_EQ(started["event"].str(), "started");
    EXPECT_EQ(started["name"].str(), name);
    EXPECT_EQ(ended["type"].str(), "test");
    EXPECT_EQ(ended["name"].str(), name);
    // Durations differ between runs, so they are only required to be numbers that are not
    // negative.
    EXPECT_GE(ended["exec_time"].number(), 0.0);
    EXPECT_GE(ended["lock_wait"].number(), 0.0);
    if (i == 0) {
      EXPECT_EQ(ended.keys(), (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait"}));
      EXPECT_EQ(ended["event"].str(), "ok");
    } else {
      // A failed scenario adds three keys to those of a passed one. The comparison covers the
      // order of the keys as well as their presence.
      EXPECT_EQ(ended.keys(), (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait", "cause",
                                                        "stdout", "message"}));
      EXPECT_EQ(ended["event"].str(), "failed");
      EXPECT_EQ(ended["cause"].str(), "runner");
      // No runner output is captured in this run, so stdout carries the failure message, the same
      // text as the message key.
      EXPECT_EQ(ended["stdout"].str(), failures[i - 1].second);
      EXPECT_EQ(ended["message"].str(), failures[i - 1].second);
    }
  }

  const Json& summary = events[12];  // after the run event
  EXPECT_EQ(summary.keys(), (std::vector<std::string>{"type", "event", "passed", "failed", "ignored", "measured",
                                                      "filtered_out", "exec_time"}));
  EXPECT_EQ(summary["type"].str(), "suite");
  EXPECT_EQ(summary["event"].str(), "failed");
  EXPECT_EQ(summary["passed"].number(), 1);
  EXPECT_EQ(summary["failed"].number(), 4);
  EXPECT_EQ(summary["ignored"].number(), 1);
  EXPECT_EQ(summary["measured"].number(), 0);
  EXPECT_EQ(summary["filtered_out"].number(), 0);
  EXPECT_GE(summary["exec_time"].number(), 0.0);
}

// Compares the raw bytes, which pins spacing, key order and number format that the parsed
// comparison above does not see. With --exact only the two full names match, so four are filtered
// out and none is counted as ignored.
TEST(HarnessReport, JsonFormatExactLines) {
  // One thread: with two, the two scenarios may end in either order.
  const Outcome outcome = run({"--format", "json", "--test-threads=1", "--exact", "a_passes", "d_throws_int"});
  EXPECT_EQ(without_times(outcome.out),
            "{\"type\":\"suite\",\"event\":\"run\",\"hostname\":\"test-host\",\"timestamp\":\"2026-12-16T10:03:04\","
            "\"test_threads\":\"1\"}\n"
            "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":2}\n"
            "{\"type\":\"test\",\"event\":\"started\",\"name\":\"a_passes\"}\n"
            "{\"type\":\"test\",\"name\":\"a_passes\",\"event\":\"ok\",\"exec_time\":T,\"lock_wait\":T}\n"
            "{\"type\":\"test\",\"event\":\"started\",\"name\":\"d_throws_int\"}\n"
            "{\"type\":\"test\",\"name\":\"d_throws_int\",\"event\":\"failed\",\"exec_time\":T,\"lock_wait\":T,"
            "\"cause\":\"runner\",\"stdout\":\"" +
                INT_MESSAGE + "\",\"message\":\"" + INT_MESSAGE +
                "\"}\n"
                "{\"type\":\"suite\",\"event\":\"failed\",\"passed\":1,\"failed\":1,\"ignored\":0,\"measured\":0,"
                "\"filtered_out\":4,\"exec_time\":T}\n");
}

// The JUnit report of the fake registry, run with `threads` worker threads.
std::string expected_junit(int threads) {
  // Stands in each testcase that ran. The ignored one has no such block, only a skipped element.
  const std::string lock_wait =
      "      <properties>\n        <property name=\"lock_wait\" value=\"T\"/>\n      </properties>\n";
  // Testcases stand in registry order, so f_is_ignored is last here although the pretty format
  // prints it first. Each message appears twice with different escaping. In the attribute, line
  // feed, tab and carriage return are references, because a parser would turn the literal
  // characters into spaces. In the element text only the carriage return needs one, because a
  // parser would otherwise fold CR LF into a single LF.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<testsuites>\n"
         "  <testsuite name=\"hardware_e2e\" tests=\"6\" failures=\"4\" errors=\"0\" skipped=\"1\" time=\"T\" "
         "timestamp=\"2026-12-16T10:03:04\" hostname=\"test-host\">\n"
         "    <properties>\n"
         "      <property name=\"test_threads\" value=\"" +
         std::to_string(threads) +
         "\"/>\n"
         "    </properties>\n"
         "    <testcase classname=\"hardware_e2e\" name=\"a_passes\" time=\"T\">\n" +
         lock_wait +
         "    </testcase>\n"
         "    <testcase classname=\"hardware_e2e\" name=\"b_fails_with_line_feed\" time=\"T\">\n" +
         lock_wait +
         "      <failure message=\"expected 4&#10;but got 5 &lt;&amp;&gt; &quot;x&quot; &apos;y&apos;\" "
         "type=\"runner\">expected 4\nbut got 5 &lt;&amp;&gt; \"x\" 'y'</failure>\n"
         "    </testcase>\n"
         "    <testcase classname=\"hardware_e2e\" name=\"c_throws_non_std\" time=\"T\">\n" +
         lock_wait + "      <failure message=\"" + NON_STD_MESSAGE + "\" type=\"runner\">" + NON_STD_MESSAGE +
         "</failure>\n"
         "    </testcase>\n"
         "    <testcase classname=\"hardware_e2e\" name=\"d_throws_int\" time=\"T\">\n" +
         lock_wait + "      <failure message=\"" + INT_MESSAGE + "\" type=\"runner\">" + INT_MESSAGE +
         "</failure>\n"
         "    </testcase>\n"
         "    <testcase classname=\"hardware_e2e\" name=\"e_fails_with_odd_bytes\" time=\"T\">\n" +
         lock_wait + "      <failure message=\"bell" + R + " esc" + R + "[31m red&#x7f; bad" + R + R + R +
         " cr&#13;&#10;tab&#9; caf\xc3\xa9 cut" + R + "\" type=\"runner\">bell" + R + " esc" + R +
         "[31m red&#x7f; bad" + R + R + R + " cr&#13;\ntab\t caf\xc3\xa9 cut" + R +
         "</failure>\n"
         "    </testcase>\n"
         "    <testcase classname=\"hardware_e2e\" name=\"f_is_ignored\" time=\"T\">\n"
         "      <skipped/>\n"
         "    </testcase>\n"
         "  </testsuite>\n"
         "</testsuites>\n";
}

// Runs on two threads without fixing the order in which scenarios end. The text can still be
// compared whole, because the report lists testcases in registry order.
TEST(HarnessReport, JunitFormatIsExactAndParses) {
  const Outcome outcome = run({"--format", "junit"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(without_times(outcome.out), expected_junit(2));

  // Parses the output as written, with its real durations, not the text in which they were
  // replaced.
  const XmlDocument xml(outcome.out);
  // The queries below need a document that parsed, so a failure here ends the test.
  ASSERT_TRUE(xml.well_formed()) << outcome.out;
  EXPECT_TRUE(xml.valid_junit()) << outcome.out;
  EXPECT_FALSE(XmlDocument("<a>\x01</a>").well_formed());  // the parser does reject what XML forbids
  EXPECT_EQ(xml.xpath("count(/testsuites/testsuite/testcase)"), "6");
  EXPECT_EQ(xml.xpath("count(//failure)"), "4");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@tests)"), "6");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@failures)"), "4");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@skipped)"), "1");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@name)"), "hardware_e2e");
  EXPECT_EQ(xml.xpath("count(//testcase[@name='f_is_ignored']/skipped)"), "1");
  const std::string b = "//testcase[@name='b_fails_with_line_feed']/failure";
  // Read back through a parser, the attribute and the element text must both give the original
  // message, line feed included, although they are escaped differently.
  EXPECT_EQ(xml.xpath("string(" + b + "/@message)"), LINE_FEED_MESSAGE);
  EXPECT_EQ(xml.xpath("string(" + b + ")"), LINE_FEED_MESSAGE);
  const std::string e = "//testcase[@name='e_fails_with_odd_bytes']/failure";
  // Compared with the JSON result, BEL and ESC are replaced here too. DEL is allowed in XML and
  // survives, and so does the carriage return, thanks to its reference.
  const std::string odd_as_xml =
      "bell" + R + " esc" + R + "[31m red\x7f bad" + R + R + R + " cr\r\ntab\t caf\xc3\xa9 cut" + R;
  EXPECT_EQ(xml.xpath("string(" + e + "/@message)"), odd_as_xml);
  EXPECT_EQ(xml.xpath("string(" + e + ")"), odd_as_xml);
}

// The file is written in addition to the normal output, so stdout still carries the pretty format.
// Three threads differ from the default of two, which shows that the count in the file comes from
// the option.
TEST(HarnessReport, JunitXmlFileMatchesTheJunitFormat) {
  const zelk_testing::ScratchDirectory scratch;
  const std::string report = scratch.file("report.xml").string();
  const Outcome outcome = run({"--junit-xml", report, "--test-threads=3"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  EXPECT_TRUE(outcome.out.starts_with("running 6 tests\n")) << outcome.out;
  EXPECT_EQ(without_times(scratch.read("report.xml")), expected_junit(3));
  EXPECT_TRUE(XmlDocument(scratch.read("report.xml")).well_formed());

  // An empty run still writes a valid report.
  const Outcome none = run({"--junit-xml=" + report, "no_such_scenario"});
  // Selecting nothing is a success. The run writes to the same path as the one before, so the
  // count of 0 read below also shows that the earlier report with six tests was replaced.
  EXPECT_EQ(none.status, EXIT_ALL_PASSED);
  const XmlDocument xml(scratch.read("report.xml"));
  ASSERT_TRUE(xml.well_formed()) << scratch.read("report.xml");
  EXPECT_EQ(xml.xpath("string(/testsuites/testsuite/@tests)"), "0");
}

// Scenarios start runners; the open report must not leak into them.
std::string g_report_path;

// Runs as a scenario, that is, inside the harness while the report is open. It looks up what each
// open descriptor points to and throws if one that belongs to the report lacks FD_CLOEXEC. A
// scenario function takes no arguments, so the path arrives through g_report_path.
void report_is_close_on_exec() {
  // POSIX hands out the lowest free descriptor, so in a process with few open files the report's
  // lies well within this range.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    // readlink adds no terminating null, hence the view built from n below. For a number that is
    // not open it returns -1, which the test for n > 0 skips.
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target);
    // The report itself or the temporary file it is written to beside it.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(g_report_path) &&
        (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      // Throwing is how a scenario fails. The text then shows up in the harness output, which the
      // test prints if the status is wrong.
      throw std::runtime_error(fmt::format("fd {} of the report is inherited by child processes", fd));
    }
  }
}

// The path must be set before the run, since the scenario reads it. Only the directory is resolved
// with canonical, which needs an existing path, and the report does not exist until the harness
// creates it.
TEST(HarnessReport, JunitXmlFileIsNotInheritedByChildProcesses) {
  const zelk_testing::ScratchDirectory scratch;
  // As /proc/self/fd shows it: no symbolic links on the way.
  g_report_path = (std::filesystem::canonical(scratch.path()) / "report.xml").string();
  // A registry of its own, with the check as its only scenario and an empty source location.
  const ScenarioEntry registry[] = {{"checks_fds", &report_is_close_on_exec, {}}};
  const Outcome outcome = run(registry, {"--junit-xml", g_report_path});
  EXPECT_EQ(outcome.status, EXIT_ALL_PASSED) << outcome.out;
}

// Covers the two moments at which writing can fail: when the report is opened, before any scenario
// starts, and when its contents are written, after the scenarios have ended. Both give
// EXIT_SOME_FAILED and not the usage status, since the command line itself is valid.
TEST(HarnessReport, UnwritableJunitXmlFailsTheRun) {
  const Outcome missing_dir = run({"--junit-xml", "/nonexistent-harness-dir/report.xml", "a_passes"});
  EXPECT_EQ(missing_dir.status, EXIT_SOME_FAILED);
  EXPECT_EQ(missing_dir.out, "");  // checked before anything runs
  EXPECT_EQ(missing_dir.err,
            "error: cannot write the JUnit report to '/nonexistent-harness-dir/report.xml': "
            "No such file or directory (os error 2)\n");

  // Opens fine, fails when written: every scenario passed, the run still fails.
  const Outcome full_disk = run({"--junit-xml", "/dev/full", "a_passes"});
  // On Linux /dev/full accepts an open but answers writes with ENOSPC, which is error 28. The
  // scenario therefore runs and is reported as ok before the report fails.
  EXPECT_EQ(full_disk.status, EXIT_SOME_FAILED);
  EXPECT_TRUE(full_disk.out.starts_with("running 1 test\ntest a_passes ... ok")) << full_disk.out;
  EXPECT_EQ(full_disk.err,
            "error: cannot write the JUnit report to '/dev/full': No space left on device (os error 28)\n");
}

// ---- Slow-scenario notices in each format -----------------------------------

TEST(HarnessReport, SlowNoticeInEachFormat) {
  // The reporters are called directly here, without the harness, so no scenario has to run for 60
  // seconds to trigger a notice.
  const ScenarioEntry& entry = REGISTRY[0];
  // Only the entry is filled in. The other fields keep their defaults, which the terse reporter
  // shows as a pass, a dot.
  ScenarioReport passed;
  passed.entry = &entry;
  {
    MemoryStream out;
    const auto reporter = make_pretty_reporter(out.file());
    // The unit follows from the value: whole seconds are given in seconds, with a singular for 1,
    // and the rest in milliseconds. So 1500ms stays "1500 milliseconds" and is not rounded to 1 or
    // 2 seconds.
    reporter->scenario_slow(entry, 60s);
    reporter->scenario_slow(entry, 1s);
    reporter->scenario_slow(entry, 5ms);
    reporter->scenario_slow(entry, 1500ms);
    EXPECT_EQ(out.text(),
              "test a_passes has been running for over 60 seconds\n"
              "test a_passes has been running for over 1 second\n"
              "test a_passes has been running for over 5 milliseconds\n"
              "test a_passes has been running for over 1500 milliseconds\n");
  }
  {
    MemoryStream out;
    const auto reporter = make_terse_reporter(out.file());
    // Leaves a dot with no line feed after it, so the notice that follows has to end that line
    // first. The second round shows that marks start again on a fresh line after a notice.
    reporter->scenario_finished(passed);
    reporter->scenario_slow(entry, 60s);  // breaks the line of marks
    reporter->scenario_finished(passed);
    reporter->scenario_slow(entry, 60s);
    EXPECT_EQ(out.text(),
              ".\ntest a_passes has been running for over 60 seconds\n"
              ".\ntest a_passes has been running for over 60 seconds\n");
  }
  {
    MemoryStream out;
    // The reporter is a temporary and is gone before the text is read. The threshold is written in
    // seconds with three decimals, so 60s becomes 60.000.
    make_json_reporter(out.file())->scenario_slow(entry, 60s);
    EXPECT_EQ(out.text(), "{\"type\":\"test\",\"event\":\"timeout\",\"name\":\"a_passes\",\"threshold\":60.000}\n");
    EXPECT_EQ(json_lines(out.text()).size(), 1U);
  }
  {
    MemoryStream out;
    MemoryStream notices;
    // Takes a second stream for notices, because a plain line in the first one would break the XML
    // document.
    make_junit_reporter(out.file(), notices.file())->scenario_slow(entry, 60s);
    EXPECT_EQ(out.text(), "");  // the XML stays valid
    EXPECT_EQ(notices.text(), "test a_passes has been running for over 60 seconds\n");
  }
}

// ---- Listing ----------------------------------------------------------------

TEST(HarnessReport, ListsInRegistryOrder) {
  // Listing runs nothing, so the status is a success although four of these scenarios would fail.
  // Ignored scenarios are listed like the others, without a mark.
  const Outcome all = run({"--list"});
  EXPECT_EQ(all.status, EXIT_ALL_PASSED);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out,
            "a_passes: test\n"
            "b_fails_with_line_feed: test\n"
            "c_throws_non_std: test\n"
            "d_throws_int: test\n"
            "e_fails_with_odd_bytes: test\n"
            "f_is_ignored: test\n"
            "\n"
            "6 tests, 0 benchmarks\n");
  EXPECT_EQ(run({"--list", "--exact", "a_passes"}).out, "a_passes: test\n\n1 test, 0 benchmarks\n");
  // With no match the blank line and the count remain.
  EXPECT_EQ(run({"--list", "nothing"}).out, "\n0 tests, 0 benchmarks\n");
  EXPECT_EQ(run({"--list", "--ignored"}).out, "f_is_ignored: test\n\n1 test, 0 benchmarks\n");
  // The filter "_with_" matches b_fails_with_line_feed and e_fails_with_odd_bytes, and --skip then
  // removes the second because its name contains "odd". The terse listing has neither the blank
  // line nor the count.
  EXPECT_EQ(run({"--list", "--format", "terse", "_with_", "--skip", "odd"}).out, "b_fails_with_line_feed: test\n");
}

// The JSON listing keeps the ignored flag and the source location, which the plain listing leaves
// out. It has no summary event, so the full listing has exactly one line for each of the six
// entries.
TEST(HarnessReport, ListsAsJson) {
  const Outcome listed = run({"--list", "--format=json", "--exact", "a_passes", "f_is_ignored"});
  EXPECT_EQ(listed.status, EXIT_ALL_PASSED);
  EXPECT_EQ(listed.out,
            "{\"type\":\"test\",\"event\":\"discovered\",\"name\":\"a_passes\",\"ignore\":false,"
            "\"kind\":\"integration test\",\"source_path\":\"crates/zelk-runtime/tests/fake_scenarios.cc\","
            "\"start_line\":10,\"start_col\":15,\"end_line\":10,\"end_col\":23}\n"
            "{\"type\":\"test\",\"event\":\"discovered\",\"name\":\"f_is_ignored\",\"ignore\":true,"
            "\"kind\":\"integration test\",\"source_path\":\"crates/zelk-runtime/tests/fake_scenarios.cc\","
            "\"start_line\":15,\"start_col\":15,\"end_line\":15,\"end_col\":27}\n");
  const std::vector<Json> all = json_lines(run({"--list", "--format", "json"}).out);
  ASSERT_EQ(all.size(), 6U);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["name"].str(), REGISTRY[i].name);
}

// ---- Exit statuses ------------------------------------------------------------

TEST(HarnessExitStatus, ZeroOneAndTwo) {
  EXPECT_EQ(run({"a_passes"}).status, EXIT_ALL_PASSED);
  EXPECT_EQ(run({"--ignored"}).status, EXIT_ALL_PASSED);  // runs f_is_ignored, which passes
  // "_f" removes the two names with "_fails" and "_t" the two with "_throws". That leaves a_passes
  // and f_is_ignored, which both pass.
  EXPECT_EQ(run({"--include-ignored", "--skip", "_f", "--skip", "_t"}).status, EXIT_ALL_PASSED);
  EXPECT_EQ(run({"a_passes", "d_throws_int"}).status, EXIT_SOME_FAILED);
  // Asking for a listing does not hide a bad option: the arguments are checked before anything is
  // listed.
  EXPECT_EQ(run({"--list", "--bogus"}).status, EXIT_USAGE_ERROR);
}

// An empty selection is not an error, whether a filter matches nothing or the registry itself is
// empty.
TEST(HarnessExitStatus, ZeroWhenNothingIsSelected) {
  const Outcome outcome = run({"no_such_scenario"});
  EXPECT_EQ(outcome.status, EXIT_ALL_PASSED);
  EXPECT_EQ(without_times(outcome.out),
            "running 0 tests\n\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out; "
            "finished in Ts\n");
  EXPECT_EQ(run(std::span<const ScenarioEntry>(), {"--format", "json"}).status, EXIT_ALL_PASSED);  // no registry
}

TEST(HarnessExitStatus, UsageErrorsGoToStderrWithAShortUsage) {
  // Follows each error message, the one about the environment variable included.
  const std::string usage =
      "\nusage: hardware_e2e [OPTIONS] [FILTER...]\nTry 'hardware_e2e --help' for more information.\n";
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--foo"}, "error: unknown option '--foo'\n"},
      {{"--test-threads", "0"},
       "error: invalid --test-threads value '0': expected a whole number from 1 to 4294967295\n"},
      {{"--format", "xml"}, "error: invalid --format value 'xml': expected pretty, terse, json or junit\n"},
      {{"a_passes", "--format"}, "error: option '--format' requires a value\n"},
  };
  // Nothing may reach stdout on a usage error, so a program that reads the reports there gets no
  // stray text.
  for (const auto& [args, message] : cases) {
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, EXIT_USAGE_ERROR) << message;
    EXPECT_EQ(outcome.out, "") << message;
    EXPECT_EQ(outcome.err, message + usage);
  }
  // With no arguments the value can only come from the variable, and the message names the
  // variable instead of the option.
  const Outcome bad_variable = run({}, {.test_threads_variable = "many"});
  EXPECT_EQ(bad_variable.status, EXIT_USAGE_ERROR);
  EXPECT_EQ(bad_variable.err,
            "error: invalid ZELK_TEST_THREADS value 'many': expected a whole number from 1 to 4294967295\n" + usage);
}

TEST(HarnessExitStatus, HelpGoesToStdout) {
  for (std::string_view flag : {"--help", "-h"}) {
    const Outcome outcome = run({flag});
    EXPECT_EQ(outcome.status, EXIT_ALL_PASSED);
    EXPECT_EQ(outcome.out, usage_text("hardware_e2e"));
    EXPECT_EQ(outcome.err, "");
  }
}

// Arguments are read from left to right, and the first one that settles the outcome wins. So
// --version before --bogus prints the version, while --bogus before --version is a usage error. A
// filter in front changes nothing.
TEST(HarnessExitStatus, VersionPrintsTheProgramsTextAndNothingElse) {
  const std::string version = zelk_text::version_text("hardware_e2e", "0.3.0", "5e4f057-dirty");
  for (const std::vector<std::string_view>& args : {std::vector<std::string_view>{"--version"},
                                                    {"--version", "--bogus"},
                                                    {"b_fails_with_line_feed", "--version"}}) {
    // Calls drive directly because run has no parameter for the version text.
    const Outcome outcome = test_support::drive(REGISTRY, args, {.online_processors = 2}, version);
    EXPECT_EQ(outcome.status, EXIT_ALL_PASSED) << args.size();
    EXPECT_EQ(outcome.out, "hardware_e2e 0.3.0\nrevision 5e4f057-dirty\n");
    EXPECT_EQ(outcome.err, "");
  }
  const Outcome bogus_first = test_support::drive(REGISTRY, {"--bogus", "--version"}, {}, version);
  EXPECT_EQ(bogus_first.status, EXIT_USAGE_ERROR);
  EXPECT_EQ(bogus_first.out, "");
  EXPECT_TRUE(bogus_first.err.starts_with("error: unknown option '--bogus'\n")) << bogus_first.err;
}

// Goes through the entry point that takes argc and argv and writes to the real stdout and stderr,
// hence the capture by GoogleTest. The usage text shows only the last part of the path, my_suite,
// where the other tests see hardware_e2e.
TEST(HarnessExitStatus, RunHarnessTakesTheProgramNameFromArgv) {
  const char* const argv[] = {"/some/dir/my_suite", "--bogus", nullptr};
  testing::internal::CaptureStderr();
  // The count of 2 covers the program name and the option, not the null at the end of the array.
  EXPECT_EQ(run_harness(REGISTRY, 2, argv, HarnessProgram{}), EXIT_USAGE_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: unknown option '--bogus'\n\nusage: my_suite [OPTIONS] [FILTER...]\n"
            "Try 'my_suite --help' for more information.\n");
  const char* const list[] = {"my_suite", "--list", "--exact", "a_passes"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_harness(REGISTRY, 4, list, HarnessProgram{}), EXIT_ALL_PASSED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a_passes: test\n\n1 test, 0 benchmarks\n");
}

// ---- Many threads -------------------------------------------------------------

template <std::size_t N>
void numbered_failure() {
  // Both lines carry the number, so a message mixed from two scenarios would not match the text
  // expected for either.
  throw std::runtime_error(fmt::format("failure {}\nsecond line of {}", N, N));
}

// Builds one entry for each index, each with its own instance of numbered_failure. The names go
// into the caller's vector first and the entries are made from the strings there, so the caller
// can compare the output with the same names.
template <std::size_t... I>
std::vector<ScenarioEntry> numbered_registry(std::vector<std::string>& names, std::index_sequence<I...>) {
  // Two digits make the alphabetical order equal to the numeric one, scenario_02 before
  // scenario_10. The sort in the test below relies on this, and it holds for up to 100 entries.
  names = {fmt::format("scenario_{:02}", I)...};
  return {ScenarioEntry{names[I], &numbered_failure<I>, {}}...};
}

TEST(HarnessReport, ManyThreadsLoseAndGarbleNothing) {
  // The number is also written out in the expected header, the result line and the final count, so
  // these must change with it.
  constexpr std::size_t COUNT = 48;
  std::vector<std::string> names;
  const std::vector<ScenarioEntry> registry = numbered_registry(names, std::make_index_sequence<COUNT>());

  const Outcome pretty = run(registry, {"--test-threads", "16"});
  EXPECT_EQ(pretty.status, EXIT_SOME_FAILED);
  const std::vector<std::string> lines = lines_of(without_times(pretty.out));
  // Guards the slice below, which takes COUNT lines after the header.
  ASSERT_GT(lines.size(), COUNT + 2);
  EXPECT_EQ(lines[0], "running 48 tests");
  // With 16 threads the result lines come in the order in which scenarios end. They are sorted
  // before each is compared with the name at the same index.
  std::vector<std::string> finished(lines.begin() + 1, lines.begin() + 1 + COUNT);
  std::sort(finished.begin(), finished.end());
  // Unlike the result lines, the failures section must be in registry order whatever the threads
  // did, so the tail is built in a loop over the names. For i = 3 the block is headed scenario_03
  // and holds "failure 3" and "second line of 3".
  std::string expected_tail = "\nfailures:\n\n";
  for (std::size_t i = 0; i < COUNT; ++i) {
    EXPECT_EQ(finished[i], fmt::format("test {} ... FAILED <T>", names[i]));
    expected_tail += fmt::format("---- {0} stdout ----\nfailure {1}\nsecond line of {1}\n\n", names[i], i);
  }
  expected_tail += "failures:\n";
  for (const std::string& name : names) expected_tail += "    " + name + "\n";
  expected_tail +=
      "\ntest result: FAILED. 0 passed; 48 failed; 0 ignored; 0 measured; 0 filtered out; finished in Ts\n";
  EXPECT_TRUE(without_times(pretty.out).ends_with(expected_tail)) << pretty.out;

  const Outcome json = run(registry, {"--test-threads=16", "--format=json"});
  const std::vector<Json> events = json_lines(json.out);
  // The run event, the suite start and the summary make 3, and each scenario adds a start and an
  // end: 3 + 96 = 99. A line garbled by two threads would already fail to parse in json_lines.
  ASSERT_EQ(events.size(), 3 + 2 * COUNT);
  std::map<std::string, int> failed;
  for (const Json& event : events) {
    // The type has to be checked as well, because the summary's event is also "failed".
    if (event["event"].str() == "failed" && event["type"].str() == "test") ++failed[event["name"].str()];
  }
  // As many distinct names as scenarios, so none lost its failure event.
  EXPECT_EQ(failed.size(), COUNT);
  EXPECT_EQ(events.back()["failed"].number(), 48);
}

}  // namespace
}  // namespace zelk_harness
