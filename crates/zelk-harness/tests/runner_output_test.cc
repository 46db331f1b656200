// Runner output in the reports, through drive_harness with fake scenarios
// that start a child (the probe runner) writing given bytes, as a launch
// does: the bytes are passed on at once to the right stream, kept (bounded)
// with the scenario that wrote them, and shown by every format.
#include "zelk/harness/scenario_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness_run.h"
#include "report_text.h"
#include "xml_document.h"
#include "zelk/process/kept_output.h"
#include "zelk/testing/scratch_directory.h"
#include "zelk/testing/strict_json.h"

// POSIX leaves this declaration to the program. child_writes copies the list so that the probe
// runner starts with the environment of the test process.
extern char** environ;

namespace zelk_harness {
namespace {

using test_support::json_lines;
using test_support::without_times;

using test_support::Outcome;
using test_support::XmlDocument;
using zelk_testing::Json;
using zelk_testing::parse_json;

// ---- Through the harness --------------------------------------------------------

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
// A NUL, an invalid byte, a CDATA end and markup characters.
const std::string ODD_OUT = std::string("nul \0 bad \xff ]]> <&>\n", 20);
// What the JSON report must give back. The explicit length of 10 keeps the text after the NUL,
// where the constructor would otherwise stop. JSON can escape a NUL, so only the invalid byte is
// replaced.
const std::string ODD_OUT_DECODED = std::string("nul \0 bad ", 10) + R + " ]]> <&>\n";
// XML cannot carry a NUL even as a reference, so it is replaced along with the invalid byte. The
// ">" in "]]>" must be escaped, because that sequence is not allowed in element text.
const std::string ODD_OUT_IN_XML = "nul " + R + " bad " + R + " ]]&gt; &lt;&amp;&gt;\n";
// Has no line feed at the end, which shows where a format adds one and where the bytes pass
// unchanged. It also needs no escaping in XML text.
const std::string MISMATCH = "first mismatch: tile 1471 address 0x1000: expected 0x91, actual 0x6e";
// The quotation marks become references in the failure's message attribute but stay as they are in
// its element text.
const std::string VERDICT = "hardware capability \"remote-tile H2D and D2H\" failed with exit status: 1";

// Runs the probe runner writing `out` to its stdout and then `err` to its
// stderr, through the calling scenario's supervisor.
void child_writes(const std::string& out, const std::string& err) {
  // The files in this directory hold the bytes the child is to write. It lives until the function
  // returns, so they are there for as long as the child runs.
  const zelk_testing::ScratchDirectory scratch;
  zelk_process::ChildSpec spec{.program = ZELK_PROBE_RUNNER, .arguments = {}, .environment = {}, .inherited = {}};
  for (char** entry = environ; *entry != nullptr; ++entry) spec.environment.emplace_back(*entry);
  // The variable names a file instead of holding the bytes, because an environment string ends at
  // the first NUL and ODD_OUT contains one.
  spec.environment.push_back("ZELK_PROBE_STDOUT_BYTES=" + scratch.write_text("out", out).string());
  spec.environment.push_back("ZELK_PROBE_STDERR_BYTES=" + scratch.write_text("err", err).string());
  // Dereferenced without a check, so this function may only be called from a scenario that the
  // harness is running.
  ScenarioContext& scenario = *current_scenario();
  // A scenario has a place for kept output only when capture is on. Otherwise the child gets a
  // null pointer and nothing is stored.
  const auto result = scenario.children->run(spec, scenario.kept ? &*scenario.kept : nullptr);
  // A child that did not start or did not succeed fails the scenario, with a text that no expected
  // report contains.
  if (!result || !result->status.success()) throw std::runtime_error("the probe did not run");
}

void writes_and_passes() { child_writes("out line\n" + ODD_OUT, "err line\n"); }

void writes_and_fails() {
  // Only stderr gets bytes, so the reports must treat the two streams of one scenario separately.
  child_writes("", MISMATCH);  // no line feed at the end
  throw std::runtime_error(VERDICT);
}

// Fails without starting a child, so its report must have no section for runner output.
void fails_silently() { throw std::runtime_error("assertion failed: x"); }

void passes_silently() {}

// 1049008 bytes on stdout, in pieces: 432 more than are kept.
constexpr std::size_t PIECES = 1049;
// The text at the end is 8 bytes long: 1049 * 1000 + 8 = 1049008. Finding it in the report shows
// that the earliest bytes were dropped and not the latest.
void writes_too_much() { child_writes(std::string(PIECES * 1000, 'x') + "the end\n", ""); }

const ScenarioEntry REGISTRY[] = {
    {"a_writes_and_passes", &writes_and_passes, {}},
    {"b_writes_and_fails", &writes_and_fails, {}},
    {"c_fails_silently", &fails_silently, {}},
    {"d_passes_silently", &passes_silently, {}},
};

// Capture can be switched on in two ways, by --capture-runner-output among the arguments or by the
// variable given here, so the tests can try each alone.
Outcome run(std::vector<std::string_view> args, std::optional<std::string> capture_variable = std::nullopt) {
  args.push_back("--test-threads=1");  // the live bytes in registry order
  return test_support::drive(
      REGISTRY, args,
      {.variables = test_support::variables({{"ZELK_TEST_CAPTURE_RUNNER_OUTPUT", capture_variable}}),
       .online_processors = 1});
}

// Only failures show kept stderr: a_writes_and_passes wrote some too but does not appear. MISMATCH
// lacks a final line feed, so one is added before the blank line. c_fails_silently has no runner
// section, since it kept nothing.
const std::string FAILURES_AND_RESULT =
    "\n"
    "failures:\n"
    "\n"
    "---- b_writes_and_fails stdout ----\n" +
    VERDICT +
    "\n"
    "---- b_writes_and_fails runner stderr ----\n" +
    MISMATCH +
    "\n"
    "\n"
    "---- c_fails_silently stdout ----\n"
    "assertion failed: x\n"
    "\n"
    "failures:\n"
    "    b_writes_and_fails\n"
    "    c_fails_silently\n"
    "\n"
    "test result: FAILED. 2 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; finished in Ts\n";

// A failure's kept stderr is outside text: the failures section shows its
// control characters escaped, line by line, as the other reports carry them
// in their own escapes; the bytes passed on live stay as the runner wrote them.
const std::string CONTROLS =
    "\x1b[2Jwiped\n\xc2\x9b"
    "31mred\r\n\xe2\x80\xaetxt.exe\n";
void writes_controls_and_fails() {
  child_writes("", CONTROLS);
  throw std::runtime_error(VERDICT);
}

TEST(HarnessRunnerOutput, AFailuresKeptStderrIsShownEscapedInPrettyAndTerse) {
  const ScenarioEntry registry[] = {{"a_writes_controls_and_fails", &writes_controls_and_fails, {}}};
  for (const std::string_view format : {"--format=pretty", "--format=terse"}) {
    SCOPED_TRACE(format);
    const Outcome outcome = test_support::drive(registry, {"--capture-runner-output", format, "--test-threads=1"},
                                                {.online_processors = 1});
    EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
    EXPECT_NE(outcome.out.find("---- a_writes_controls_and_fails runner stderr ----\n"
                               R"(\u{1b}[2Jwiped)"
                               "\n"
                               R"(\u{9b}31mred\r)"
                               "\n"
                               R"(\u{202e}txt.exe)"
                               "\n\n"),
              std::string::npos)
        << outcome.out;
    // The live copy on stderr is unchanged, raw control characters included.
    EXPECT_EQ(outcome.err, CONTROLS);
  }
}

TEST(HarnessRunnerOutput, PrettyAndTersePassItOnAndShowAFailuresKeptStderr) {
  const Outcome pretty = run({"--capture-runner-output"});
  EXPECT_EQ(pretty.status, EXIT_SOME_FAILED);
  // The child's stdout is passed on while the scenario runs, so it stands between the header and
  // that scenario's own result line. ODD_OUT ends with a line feed, so the result starts on a line
  // of its own.
  EXPECT_EQ(without_times(pretty.out), "running 4 tests\nout line\n" + ODD_OUT +
                                           "test a_writes_and_passes ... ok <T>\n"
                                           "test b_writes_and_fails ... FAILED <T>\n"
                                           "test c_fails_silently ... FAILED <T>\n"
                                           "test d_passes_silently ... ok <T>\n" +
                                           FAILURES_AND_RESULT);
  // Nothing is added after MISMATCH here, unlike in the failures section.
  EXPECT_EQ(pretty.err, "err line\n" + MISMATCH);

  // Switches capture on by the variable alone, without the option.
  const Outcome terse = run({"--format=terse"}, "1");
  EXPECT_EQ(without_times(terse.out), "running 4 tests\nout line\n" + ODD_OUT + ".FF.\n" + FAILURES_AND_RESULT);
  EXPECT_EQ(terse.err, "err line\n" + MISMATCH);
}

TEST(HarnessRunnerOutput, JsonEventsCarryItAndStdoutHoldsOnlyEvents) {
  const Outcome outcome = run({"--format", "json", "--capture-runner-output"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  // In this format both streams of the child go to stderr, in the order written, because stdout
  // may hold nothing but events.
  EXPECT_EQ(outcome.err, "out line\n" + ODD_OUT + "err line\n" + MISMATCH);
  std::vector<Json> events = json_lines(outcome.out);
  // The run event, the suite start, four pairs of start and end, and the summary: 1 + 1 + 8 + 1 =
  // 11.
  ASSERT_EQ(events.size(), 11U) << outcome.out;
  events.erase(events.begin());  // where the run happened
  struct Expected {
    std::string event;
    std::string out;
    std::string err;
  };
  const Expected expected[] = {
      {"ok", "out line\n" + ODD_OUT_DECODED, "err line\n"},
      {"failed", "", MISMATCH},
      {"failed", "", ""},
      {"ok", "", ""},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    // With the run event gone, 0 is the suite start and the pairs begin at 1, so the end events
    // are 2, 4, 6 and 8.
    const Json& ended = events[2 + 2 * i];
    SCOPED_TRACE(REGISTRY[i].name);
    EXPECT_EQ(ended["event"].str(), expected[i].event);
    // With capture on, stdout holds what the child wrote and no longer the failure message. For
    // b_writes_and_fails it is therefore empty, and the verdict is found only under message, as
    // checked after the loop.
    EXPECT_EQ(ended["stdout"].str(), expected[i].out);
    // Both stream keys are present even when nothing was kept, with an empty string as the value.
    EXPECT_EQ(ended["stderr"].str(), expected[i].err);
    if (expected[i].event == "ok") {
      EXPECT_EQ(ended.keys(),
                (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait", "stdout", "stderr"}));
    } else {
      EXPECT_EQ(ended.keys(), (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait", "cause",
                                                        "stdout", "stderr", "message"}));
    }
  }
  EXPECT_EQ(events[4]["message"].str(), VERDICT);
}

TEST(HarnessRunnerOutput, JunitTestcasesCarryItWhereAStreamKeptAnything) {
  const Outcome outcome = run({"--format", "junit", "--capture-runner-output"});
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
  EXPECT_EQ(outcome.err, "out line\n" + ODD_OUT + "err line\n" + MISMATCH);
  // Here a stream that kept nothing has no element at all: a_writes_and_passes has both,
  // b_writes_and_fails only system-err, and the silent scenarios neither. Output is kept for
  // passed scenarios as well as failed ones.
  EXPECT_EQ(without_times(outcome.out),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites>\n"
            "  <testsuite name=\"hardware_e2e\" tests=\"4\" failures=\"2\" errors=\"0\" skipped=\"0\" time=\"T\" "
            "timestamp=\"2026-12-16T10:03:04\" hostname=\"test-host\">\n"
            "    <properties>\n      <property name=\"test_threads\" value=\"1\"/>\n    </properties>\n"
            "    <testcase classname=\"hardware_e2e\" name=\"a_writes_and_passes\" time=\"T\">\n"
            "      <properties>\n        <property name=\"lock_wait\" value=\"T\"/>\n      </properties>\n"
            "      <system-out>out line\n" +
                ODD_OUT_IN_XML +
                "</system-out>\n"
                "      <system-err>err line\n</system-err>\n"
                "    </testcase>\n"
                "    <testcase classname=\"hardware_e2e\" name=\"b_writes_and_fails\" time=\"T\">\n"
                "      <properties>\n        <property name=\"lock_wait\" value=\"T\"/>\n      </properties>\n"
                "      <failure message=\"hardware capability &quot;remote-tile H2D and D2H&quot; failed with exit "
                "status: 1\" type=\"runner\">" +
                VERDICT +
                "</failure>\n"
                "      <system-err>" +
                MISMATCH +
                "</system-err>\n"
                "    </testcase>\n"
                "    <testcase classname=\"hardware_e2e\" name=\"c_fails_silently\" time=\"T\">\n"
                "      <properties>\n        <property name=\"lock_wait\" value=\"T\"/>\n      </properties>\n"
                "      <failure message=\"assertion failed: x\" type=\"runner\">assertion failed: x</failure>\n"
                "    </testcase>\n"
                "    <testcase classname=\"hardware_e2e\" name=\"d_passes_silently\" time=\"T\">\n"
                "      <properties>\n        <property name=\"lock_wait\" value=\"T\"/>\n      </properties>\n"
                "    </testcase>\n"
                "  </testsuite>\n"
                "</testsuites>\n");
  const XmlDocument xml(outcome.out);
  ASSERT_TRUE(xml.well_formed());
  EXPECT_TRUE(xml.valid_junit()) << outcome.out;
  EXPECT_EQ(xml.xpath("string(//testcase[@name='b_writes_and_fails']/system-err)"), MISMATCH);
}

TEST(HarnessRunnerOutput, KeepsTheLastMebibyteOfAStream) {
  const ScenarioEntry registry[] = {{"writes_too_much", &writes_too_much, {}}};
  const Outcome outcome =
      test_support::drive(registry, {"--format=json", "--capture-runner-output"}, {.online_processors = 1});
  // The limit applies to what is kept, not to what is passed on, so all 1049008 bytes must arrive.
  EXPECT_EQ(outcome.err.size(), PIECES * 1000 + 8) << "every byte passed on";
  const std::vector<Json> events = json_lines(outcome.out);
  // The run event, the suite start, the scenario's start and end, and the summary. Nothing is
  // erased here, so the end event is number 3.
  ASSERT_EQ(events.size(), 5U);
  const std::string line = "[432 earlier bytes dropped; the last 1048576 bytes follow]\n";
  // The 8 bytes of the last line count towards the limit, which leaves 1048568 times x in front of
  // them. The note about dropped bytes comes on top of the limit.
  EXPECT_EQ(events[3]["stdout"].str(), line + std::string(zelk_process::KEPT_BYTES_PER_STREAM - 8, 'x') + "the end\n");
  EXPECT_EQ(events[3]["stderr"].str(), "");
}

// An unset variable, "0" and an empty one all leave capture off. The child still runs and writes,
// but the reports have no trace of kept output.
TEST(HarnessRunnerOutput, WithoutCaptureNothingIsKeptAndTheFormatsAreAsBefore) {
  for (const std::optional<std::string>& variable :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("")}) {
    SCOPED_TRACE(variable.value_or("<unset>"));
    const Outcome json = run({"--format=json", "--exact", "b_writes_and_fails", "d_passes_silently"}, variable);
    const std::vector<Json> events = json_lines(json.out);
    // The run event, the suite start, two pairs and the summary make 7. Events 3 and 5 are the end
    // events of the two scenarios.
    ASSERT_EQ(events.size(), 7U) << json.out;
    // There is no stderr key at all, not an empty one, and stdout goes back to carrying the
    // failure message.
    EXPECT_EQ(events[3].keys(), (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait", "cause",
                                                          "stdout", "message"}));
    EXPECT_EQ(events[3]["stdout"].str(), VERDICT) << "the message, where readers of the format look for it";
    EXPECT_EQ(events[5].keys(), (std::vector<std::string>{"type", "name", "event", "exec_time", "lock_wait"}));

    const Outcome pretty = run({"--exact", "b_writes_and_fails"}, variable);
    EXPECT_EQ(pretty.out.find("runner stderr"), std::string::npos) << pretty.out;
  }
}

}  // namespace
}  // namespace zelk_harness
