// What the harness says when it cannot write, and how it shows the bytes it
// was given: a lost report is an error, and no message echoes raw control
// bytes from the command line or the environment.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_line.h"
#include "driver.h"
#include "harness_run.h"
#include "output.h"
#include "zelk/files/checked_output.h"

namespace zelk_harness {
namespace {

using test_support::drive;
using test_support::MemoryStream;
using test_support::Outcome;

// A scenario body that returns without failing, so each registered scenario ends as "ok".
void passes() {}

TEST(HarnessCheckedOutput, CarriesAReportWrittenFromManyThreadsWhole) {
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back(fmt::format("scenario_{:02}", i));
  std::vector<ScenarioEntry> registry;
  for (const std::string& name : names) registry.push_back({name, &passes, {}});
  // An anonymous file in memory: it has a real descriptor for CheckedOutput to write to, and can
  // be read back afterwards without a path to clean up.
  const int target = ::memfd_create("report", MFD_CLOEXEC);
  ASSERT_GE(target, 0);
  MemoryStream err;
  zelk_files::CheckedOutput out(target);
  HarnessContext context;
  context.out = out.file();
  context.err = err.file();
  EXPECT_EQ(drive_harness(registry, std::vector<std::string_view>{"--format=json", "--test-threads=8"}, context),
            EXIT_ALL_PASSED);
  // Finishing comes before the file is measured and read, since bytes still buffered in the stream
  // would be absent from it; 0 means that no write was lost.
  EXPECT_EQ(out.finish(), 0);
  // Seeking to the end gives the size for the buffer. The pread then names offset 0 itself, so the
  // moved file position does not matter.
  std::string text(static_cast<std::size_t>(::lseek(target, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(target, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(target);
  // Two lines for each of the 32 scenarios and three others, 67 in all. A lost or doubled line
  // changes the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 2 * 32) << text;
  for (const std::string& name : names) {
    // The match runs unbroken from the opening brace to the event, so a line into which another
    // thread's output had been mixed would not be found.
    EXPECT_NE(text.find("{\"type\":\"test\",\"name\":\"" + name + "\",\"event\":\"ok\""), std::string::npos) << name;
  }
  EXPECT_EQ(err.text(), "");
}

TEST(HarnessMessages, QuoteControlBytesAndKeepPrintableTextAsItWas) {
  // Starts with a newline because a blank line separates the error from the usage text.
  const std::string usage =
      "\nusage: hardware_e2e [OPTIONS] [FILTER...]\nTry 'hardware_e2e --help' for more information.\n";
  struct Case {
    // The views point at string literals, which live as long as the program; a view of a temporary
    // string would dangle by the time the loop reads it.
    std::vector<std::string_view> args;
    ProcessEnvironment environment;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--\x1b[31mred"}, {}, "error: unknown option \"--\\u{1b}[31mred\""},
      {{"-\a"}, {}, "error: unknown option \"-\\u{7}\""},
      {{"--bad\xff=1"}, {}, "error: unknown option \"--bad\\x{ff}\""},
      {{"--format=\x1b]0;title\a"},
       {},
       "error: invalid --format value \"\\u{1b}]0;title\\u{7}\": expected pretty, terse, json or junit"},
      {{"--test-threads", "4\n"},
       {},
       "error: invalid --test-threads value \"4\\n\": expected a whole number from 1 to 4294967295"},
      {{"--shard", "1/2\r"},
       {},
       "error: invalid --shard value \"1/2\\r\": expected K/N, whole numbers with 1 <= K <= N <= 4294967295"},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_THREADS", "\x1b"}})},
       "error: invalid ZELK_TEST_THREADS value \"\\u{1b}\": expected a whole number from 1 to 4294967295"},
      // Printable text keeps its form, quotes and non-ASCII letters included.
      {{"--format", "it's \"x\""},
       {},
       "error: invalid --format value 'it's \"x\"': expected pretty, terse, json or junit"},
      {{"--format", "caf\xc3\xa9"},
       {},
       "error: invalid --format value 'caf\xc3\xa9': expected pretty, terse, json or junit"},
      {{"--x-\\"}, {}, "error: unknown option '--x-\\'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const Outcome outcome = drive({}, c.args, c.environment);
    EXPECT_EQ(outcome.status, EXIT_USAGE_ERROR);
    EXPECT_EQ(outcome.err, c.first_line + "\n" + usage);
  }

  // A well-formed command line whose report path cannot be opened: the status is that of a failed
  // run, not of a usage error, and no usage text follows. The path is still escaped.
  const Outcome unwritable = drive({}, {"--junit-xml", "/nonexistent-harness-dir/\x1b[2J.xml"}, {});
  EXPECT_EQ(unwritable.status, EXIT_SOME_FAILED);
  EXPECT_EQ(unwritable.err,
            "error: cannot write the JUnit report to \"/nonexistent-harness-dir/\\u{1b}[2J.xml\": "
            "No such file or directory (os error 2)\n");
}

TEST(HarnessMessages, NumbersBeyondTheLargestAreTooLarge) {
  const std::string too_large = ": expected a whole number from 1 to 4294967295";
  struct Case {
    std::vector<std::string_view> args;
    ProcessEnvironment environment;
    std::string expected;
  };
  // The limit is 2^32 - 1: 4294967295 is accepted and 4294967296, one more, is refused. Size is
  // judged by value and not by digit count, so 21 digits that are nearly all leading zeros still
  // give 4.
  const Case cases[] = {
      {{"--test-threads", "99999999999"}, {}, "error: invalid --test-threads value '99999999999'" + too_large},
      {{"--test-threads=4294967296"}, {}, "error: invalid --test-threads value '4294967296'" + too_large},
      {{"--test-threads", "000000000000000000004"}, {}, "threads=4"},
      {{"--test-threads", "4294967295"}, {}, "threads=4294967295"},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_THREADS", "99999999999"}})},
       "error: invalid ZELK_TEST_THREADS value '99999999999'" + too_large},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_THREADS", "-99999999999"}})},
       "error: invalid ZELK_TEST_THREADS value '-99999999999': expected a whole number from 1 to 4294967295"},
      {{},
       {.variables = test_support::variables({{"ZELK_TEST_THREADS", "99999999999x"}})},
       "error: invalid ZELK_TEST_THREADS value '99999999999x': expected a whole number from 1 to 4294967295"},
  };
  for (const Case& c : cases) {
    // Cases that set the variable have no arguments, so their trace is empty and the expected text
    // identifies them.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Only parses, so the case with 4294967295 threads does not start a run.
    const auto parsed = parse_command_line(c.args, c.environment);
    // Folds both results into one string, so that a value accepted by mistake shows up as
    // "threads=..." against the expected error.
    EXPECT_EQ(parsed ? fmt::format("threads={}", parsed->test_threads) : "error: " + parsed.error().message,
              c.expected);
  }
}

}  // namespace
}  // namespace zelk_harness
