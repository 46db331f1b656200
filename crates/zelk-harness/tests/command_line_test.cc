/*
 * Checks how arguments and environment variables turn into a parsed command line, and which
 * messages usage errors produce. Most cases are table rows: a helper builds an environment, parses
 * the arguments and flattens the options or the error into one string, so a single comparison
 * covers success and failure alike. Output capture has a table of its own because the flattened
 * string leaves it out. The remaining tests compare the usage texts with fixed option names and
 * with the names that the option table reports.
 */
#include "command_line.h"
#include "harness_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk_harness {
namespace {

// Help and version return before the other fields are looked at, so a row that expects either
// proves nothing about the rest. An option missing from the format string below goes unnoticed by
// the tables that use it.
std::string describe(const CommandLine& c) {
  if (c.help) {
    return "help";
  }
  if (c.version) {
    return "version";
  }
  const SelectionCriteria& s = c.selection;
  // Both arrays are indexed by the numeric value of an enumerator, so their order must follow the
  // enum declarations. A new enumerator needs an entry here, or the lookup reads past the end.
  constexpr std::string_view MODES[] = {"report", "only", "include"};
  constexpr std::string_view FORMATS[] = {"pretty", "terse", "json", "junit"};
  // List items are joined by bare commas, so an empty pattern still shows: a, c and an empty one
  // print as [a,c,]. A missing JUnit path prints as none.
  return fmt::format("list={} exact={} ignored={} format={} threads={} filters=[{}] skip=[{}] junit={}", c.list,
                     s.exact, MODES[static_cast<int>(s.ignored_mode)], FORMATS[static_cast<int>(c.format)],
                     c.test_threads, fmt::join(s.filters, ","), fmt::join(s.skip_patterns, ","),
                     c.junit_xml_path.value_or("none"));
}

struct Case {
  // Views that own nothing; the rows fill them from string literals, which outlive the table.
  std::vector<std::string_view> args;
  // Unset and set but empty are different inputs: {} leaves the variable out, "" sets it to
  // nothing.
  std::optional<std::string> threads_variable;  // ZELK_TEST_THREADS
  std::string expected;                         // describe() of the result, or the usage error's message
};

// The default of 3 processors is where threads=3 in the expected strings comes from, so the two
// must change together.
std::string parse_and_describe(const Case& c, std::uint32_t online_processors = 3) {
  const ProcessEnvironment environment{
      .variables = test_support::variables({{"ZELK_TEST_THREADS", c.threads_variable}}),
      .online_processors = online_processors};
  const auto parsed = parse_command_line(c.args, environment);
  // The prefix keeps failures apart from successes: if a bad input is accepted, the mismatch
  // prints the options it was parsed into.
  return parsed ? describe(*parsed) : "error: " + parsed.error().message;
}

// Ends at the thread count, so a row that changes any field up to there spells out its whole
// expected string instead of using with_defaults().
constexpr std::string_view DEFAULTS = "list=false exact=false ignored=report format=pretty threads=3";

std::string with_defaults(std::string_view rest) { return fmt::format("{} {}", DEFAULTS, rest); }

TEST(HarnessCommandLine, AcceptsEveryValidForm) {
  // Several rows pin down how values are taken. In `--skip a b --skip=c --skip=`, the first option
  // takes only a, b becomes a filter, and the last adds an empty pattern. A leading zero does not
  // mean octal: 016 gives 16 threads. The help and version rows carry a bad variable or later bad
  // options on purpose, to show that neither is reported once parsing has stopped.
  const Case cases[] = {
      {{}, {}, with_defaults("filters=[] skip=[] junit=none")},
      {{"host", "graph"}, {}, with_defaults("filters=[host,graph] skip=[] junit=none")},
      {{"-"}, {}, with_defaults("filters=[-] skip=[] junit=none")},
      {{"--", "--list", "-x"}, {}, with_defaults("filters=[--list,-x] skip=[] junit=none")},
      {{"--exact", "a"},
       {},
       "list=false exact=true ignored=report format=pretty threads=3 filters=[a] skip=[] junit=none"},
      {{"--skip", "a", "b", "--skip=c", "--skip="}, {}, with_defaults("filters=[b] skip=[a,c,] junit=none")},
      {{"--ignored"}, {}, "list=false exact=false ignored=only format=pretty threads=3 filters=[] skip=[] junit=none"},
      {{"--include-ignored"},
       {},
       "list=false exact=false ignored=include format=pretty threads=3 filters=[] skip=[] junit=none"},
      {{"--list", "--list", "--format", "json"},
       {},
       "list=true exact=false ignored=report format=json threads=3 filters=[] skip=[] junit=none"},
      {{"--list", "--format=terse"},
       {},
       "list=true exact=false ignored=report format=terse threads=3 filters=[] skip=[] junit=none"},
      {{"--format", "junit"},
       {},
       "list=false exact=false ignored=report format=junit threads=3 filters=[] skip=[] junit=none"},
      {{"--format=pretty"}, {}, with_defaults("filters=[] skip=[] junit=none")},
      {{"--test-threads", "4"},
       {},
       "list=false exact=false ignored=report format=pretty threads=4 filters=[] skip=[] junit=none"},
      {{"--test-threads=016"},
       {},
       "list=false exact=false ignored=report format=pretty threads=16 filters=[] skip=[] junit=none"},
      {{}, "2", "list=false exact=false ignored=report format=pretty threads=2 filters=[] skip=[] junit=none"},
      // Set but empty counts as unset, as for every variable the suite reads.
      {{}, "", with_defaults("filters=[] skip=[] junit=none")},
      {{"--test-threads", "5"},
       "2",
       "list=false exact=false ignored=report format=pretty threads=5 filters=[] skip=[] junit=none"},
      // The variable is not read when the option is given.
      {{"--test-threads=1"},
       "lots",
       "list=false exact=false ignored=report format=pretty threads=1 filters=[] skip=[] junit=none"},
      {{"--junit-xml", "out/report.xml", "x"}, {}, with_defaults("filters=[x] skip=[] junit=out/report.xml")},
      {{"--junit-xml=r.xml", "--format", "json"},
       {},
       "list=false exact=false ignored=report format=json threads=3 filters=[] skip=[] junit=r.xml"},
      {{"--help"}, {}, "help"},
      {{"-h", "--bogus"}, {}, "help"},
      {{"host", "--help"}, "0", "help"},
      // --version stops parsing as --help does; the first of the two counts.
      {{"--version"}, {}, "version"},
      {{"--version", "--bogus", "--format=xml"}, "lots", "version"},
      {{"host", "--version"}, {}, "version"},
      {{"--version", "--help"}, {}, "version"},
      {{"-h", "--version"}, {}, "help"},
      {{"--", "--version"}, {}, with_defaults("filters=[--version] skip=[] junit=none")},
  };
  for (const Case& c : cases) {
    // The rows share one expectation, so without the trace a failure would not show which
    // arguments caused it.
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    EXPECT_EQ(parse_and_describe(c), c.expected);
  }
}

TEST(HarnessCommandLine, DefaultsToTheOnlineProcessorsAndAtLeastOneThread) {
  // An empty Case has no arguments and no variable, so the thread count can come only from the
  // processor count passed here.
  EXPECT_EQ(parse_and_describe(Case{}, 7),
            "list=false exact=false ignored=report format=pretty threads=7 filters=[] skip=[] junit=none");
  // A processor count of 0 must still give one thread, although an explicit 0 is a usage error.
  EXPECT_EQ(parse_and_describe(Case{}, 0),
            "list=false exact=false ignored=report format=pretty threads=1 filters=[] skip=[] junit=none");
}

TEST(HarnessCommandLine, RejectsEachUsageErrorWithItsMessage) {
  // Shared by the option and the variable, whose messages differ only in the name before it. The
  // upper bound is the largest 32-bit unsigned value; the row with 4294967296, one more, shows
  // that it is rejected and does not wrap to 0.
  const std::string bad_threads = ": expected a whole number from 1 to 4294967295";
  // The leftmost argument decides: --foo before --help is an error, while the table of valid forms
  // has -h before --bogus giving help. Options that take a single value may not be repeated even
  // with the same value, as the two json formats show, whereas a repeated --list is accepted
  // there.
  const Case cases[] = {
      {{"--foo"}, {}, "error: unknown option '--foo'"},
      {{"--foo=1"}, {}, "error: unknown option '--foo'"},
      {{"-x"}, {}, "error: unknown option '-x'"},
      {{"--nocapture"}, {}, "error: unknown option '--nocapture'"},
      {{"--foo", "--help"}, {}, "error: unknown option '--foo'"},
      {{"--foo", "--version"}, {}, "error: unknown option '--foo'"},
      {{"--version=1"}, {}, "error: option '--version' does not take a value"},
      {{"--format"}, {}, "error: option '--format' requires a value"},
      {{"--skip"}, {}, "error: option '--skip' requires a value"},
      {{"--test-threads"}, {}, "error: option '--test-threads' requires a value"},
      {{"--junit-xml"}, {}, "error: option '--junit-xml' requires a value"},
      {{"--junit-xml="}, {}, "error: invalid --junit-xml value '': expected a path"},
      {{"--list=yes"}, {}, "error: option '--list' does not take a value"},
      {{"--exact="}, {}, "error: option '--exact' does not take a value"},
      {{"--format", "xml"}, {}, "error: invalid --format value 'xml': expected pretty, terse, json or junit"},
      {{"--format="}, {}, "error: invalid --format value '': expected pretty, terse, json or junit"},
      {{"--format", "JSON"}, {}, "error: invalid --format value 'JSON': expected pretty, terse, json or junit"},
      {{"--test-threads", "0"}, {}, "error: invalid --test-threads value '0'" + bad_threads},
      {{"--test-threads", "-1"}, {}, "error: invalid --test-threads value '-1'" + bad_threads},
      {{"--test-threads", "+2"}, {}, "error: invalid --test-threads value '+2'" + bad_threads},
      {{"--test-threads", " 2"}, {}, "error: invalid --test-threads value ' 2'" + bad_threads},
      {{"--test-threads", "2x"}, {}, "error: invalid --test-threads value '2x'" + bad_threads},
      {{"--test-threads", "1.5"}, {}, "error: invalid --test-threads value '1.5'" + bad_threads},
      {{"--test-threads="}, {}, "error: invalid --test-threads value ''" + bad_threads},
      {{"--test-threads", "4294967296"},
       {},
       "error: invalid --test-threads value '4294967296': expected a whole number from 1 to 4294967295"},
      {{}, "0", "error: invalid ZELK_TEST_THREADS value '0'" + bad_threads},
      {{"--list"}, "four", "error: invalid ZELK_TEST_THREADS value 'four'" + bad_threads},
      {{"--format", "json", "--format=json"}, {}, "error: option '--format' given more than once"},
      {{"--test-threads", "1", "--test-threads=2"}, {}, "error: option '--test-threads' given more than once"},
      {{"--junit-xml=a", "--junit-xml=b"}, {}, "error: option '--junit-xml' given more than once"},
      {{"--ignored", "--include-ignored"},
       {},
       "error: options '--ignored' and '--include-ignored' cannot be used together"},
      {{"--list", "--format", "junit"}, {}, "error: option '--list' cannot be used with '--format junit'"},
      {{"--list", "--junit-xml", "r.xml"}, {}, "error: option '--list' cannot be used with '--junit-xml'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    EXPECT_EQ(parse_and_describe(c), c.expected);
  }
}

TEST(HarnessCommandLine, CaptureRunnerOutputFromTheOptionOrTheVariable) {
  struct CaptureCase {
    std::vector<std::string_view> args;
    // Unset and empty both mean off, but they are separate rows because they reach the parser
    // differently.
    std::optional<std::string> variable;  // ZELK_TEST_CAPTURE_RUNNER_OUTPUT
    std::string expected;                 // "on", "off" or the usage error
  };
  const std::string expected_values = ": expected 1 to capture, or 0 or an empty value not to";
  const CaptureCase cases[] = {
      {{}, {}, "off"},
      {{"--capture-runner-output"}, {}, "on"},
      {{"--capture-runner-output", "--capture-runner-output"}, {}, "on"},
      {{}, "1", "on"},
      {{}, "0", "off"},
      {{}, "", "off"},
      {{"--list"}, "1", "on"},
      // The variable is not read when the option is given.
      {{"--capture-runner-output"}, "maybe", "on"},
      {{}, "yes", "error: invalid ZELK_TEST_CAPTURE_RUNNER_OUTPUT value 'yes'" + expected_values},
      {{}, "01", "error: invalid ZELK_TEST_CAPTURE_RUNNER_OUTPUT value '01'" + expected_values},
      {{}, " 1", "error: invalid ZELK_TEST_CAPTURE_RUNNER_OUTPUT value ' 1'" + expected_values},
      {{}, "1\x1b", "error: invalid ZELK_TEST_CAPTURE_RUNNER_OUTPUT value \"1\\u{1b}\"" + expected_values},
      {{"--help"}, "yes", "help"},
      {{"--capture-runner-output=1"}, {}, "error: option '--capture-runner-output' does not take a value"},
  };
  for (const CaptureCase& c : cases) {
    // Prints a marker for a missing variable, so that its trace differs from that of an empty one.
    SCOPED_TRACE(fmt::format("args: {} variable: {}", fmt::join(c.args, " "), c.variable.value_or("<unset>")));
    // The processor count keeps its default here, as no row looks at the number of threads.
    const auto parsed = parse_command_line(
        c.args, {.variables = test_support::variables({{"ZELK_TEST_CAPTURE_RUNNER_OUTPUT", c.variable}})});
    // The error has to be tested first, since a failed parse holds no command line to read. Help
    // comes before capture, so the row with --help and a bad variable ends as help.
    const std::string outcome = !parsed        ? "error: " + parsed.error().message
                                : parsed->help ? "help"
                                               : (parsed->capture_runner_output ? "on" : "off");
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(HarnessCommandLine, UsageTextsNameTheProgram) {
  // The short usage is compared whole; the long help below is checked only for its first line and
  // for certain names, so its descriptions can be reworded freely.
  EXPECT_EQ(short_usage("suite"), "usage: suite [OPTIONS] [FILTER...]\nTry 'suite --help' for more information.\n");
  const std::string help = usage_text("suite");
  EXPECT_TRUE(help.starts_with("usage: suite [OPTIONS] [FILTER...]\n")) << help;
  // Some entries include the value placeholder, so renaming PATTERN or PATH in the help text fails
  // here too.
  for (std::string_view option :
       {"--exact", "--skip PATTERN", "--ignored", "--include-ignored", "--list", "--format FORMAT", "--test-threads N",
        "ZELK_TEST_THREADS", "--junit-xml PATH", "--capture-runner-output", "ZELK_TEST_CAPTURE_RUNNER_OUTPUT=1",
        "--version", "-h, --help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace zelk_harness

namespace zelk_harness {
namespace {

// --help comes from the option table: every option and variable of it is
// there, on a line of its own.
TEST(HarnessCommandLine, HelpListsEveryOptionOfTheTable) {
  const std::string help = usage_text("hardware_e2e");
  const std::vector<std::string_view> names = option_names();
  // A lower bound, not an exact count: it stops the loop below from passing on an empty or badly
  // shortened list, and new options do not break it.
  EXPECT_GE(names.size(), 20U);
  for (const std::string_view name : names) {
    // The newline and two spaces tie the name to the start of a line, so a mention inside another
    // option's description does not count. Text such as a value placeholder may follow the name.
    // The second form covers an option listed after its short form -h.
    const bool listed = help.find(fmt::format("\n  {}", name)) != std::string::npos ||
                        help.find(fmt::format("\n  -h, {}", name)) != std::string::npos;
    EXPECT_TRUE(listed) << name;
  }
}

}  // namespace
}  // namespace zelk_harness
