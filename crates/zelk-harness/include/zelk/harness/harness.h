// The suite's test harness: selects, lists and runs registered scenarios,
// several at once on worker threads, reports them and decides the exit status.
//
//   hardware_e2e [OPTIONS] [FILTER...]
//
//   FILTER               run the scenarios whose name contains any FILTER (all when none)
//   --exact              a FILTER or --skip PATTERN must equal the whole name
//   --skip PATTERN       leave out names containing PATTERN (repeatable)
//   --ignored            run only the entries marked ignored
//   --include-ignored    run the entries marked ignored too (by default they are
//                        reported as ignored and not run)
//   --list               print the selected names instead of running them
//   --format F           pretty (default), terse, json or junit, on stdout
//   --test-threads N     up to N scenarios at once; default ZELK_TEST_THREADS,
//                        else the number of online processors
//   --junit-xml PATH     also write a JUnit XML report to PATH, through a
//                        temporary file beside it renamed into place at the
//                        end; default XML_OUTPUT_FILE (not with --list)
//   --shard K/N          of the selected scenarios, run (and list) the i-th
//                        (from 0, registry order) when i mod N == K - 1;
//                        default TEST_TOTAL_SHARDS/TEST_SHARD_INDEX, else
//                        GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX (index from 0)
//   --timeout SECONDS    a child process group watched for longer gets SIGTERM,
//                        then SIGKILL after the grace period; default
//                        ZELK_TEST_TIMEOUT, else no limit (scenario_context.h)
//   --kill-grace SECONDS from SIGTERM or an interrupt to SIGKILL; default 10
//   --capture-runner-output
//                        runners' stdout and stderr through pipes, passed on
//                        and kept with each scenario for the reports
//                        (runner_output.h); default ZELK_TEST_CAPTURE_RUNNER_OUTPUT
//                        ("1": on, "0" or empty: off)
//   --version            the program's version text on stdout
//   -h, --help           usage on stdout
//
// Options also take `--option=value`; `--` ends the options. When
// TEST_SHARD_STATUS_FILE is set the harness creates that file before it lists
// or runs anything, which tells a test engine that the suite shards.
//
// A scenario passes by returning and fails by throwing; the harness catches
// every exception (a std::exception gives its what(), anything else a fixed
// text naming the thrown type), records its message and goes on with the
// others. Each scenario is called once, on a worker thread, never on the
// caller's. What a scenario writes itself goes straight to the inherited
// streams; its runners' output goes where runner_output.h says (by default
// straight to the inherited streams too, and with --format json or junit
// their stdout to stderr). The harness flushes stdout after each line it
// writes. A scenario still running after 60
// seconds gets one notice line. The registry is a fixed table supplied by the
// program; the harness never changes it and reports in its order.
//
// run_harness handles SIGINT, SIGTERM, SIGHUP and SIGQUIT: no further
// scenario starts, watched child processes are signalled (scenario_context.h), the
// scenarios that did not run are reported as not run, the reports are
// written, and the process then ends by the same signal. It also handles job
// control (SIGTSTP, SIGCONT) and ignores SIGPIPE, so that a report reader that
// went away is a report error (exit 1) and not the end of the run. It makes
// the process a child subreaper: what runners leave running is adopted,
// reported, waited for and stopped before it returns (scenario_context.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/files/atomic_file.h"

namespace zelk_harness {

// Where a scenario is defined: file relative to the workspace root, 1-based
// line, and the column span of the scenario's name on that line (first column,
// and one past its last character).
struct SourceSpan {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_column = 0;
};

struct ScenarioEntry {
  std::string_view name;
  void (*run)() = nullptr;
  SourceSpan location;
  bool ignored = false;
};

// Named exit statuses of the harness.
enum HarnessExitCode : int {
  EXIT_ALL_PASSED = 0,
  EXIT_SOME_FAILED = 1,
  EXIT_USAGE_ERROR = 2,
  // None failed, but one could not be run or judged for a reason outside
  // the card and the stack (FailureCause::Infrastructure): worth running
  // again on another host.
  EXIT_ERRORS_ONLY = 3,
};

// A file that no report or status file may replace, and what it is (shown
// as "it is the card lock file"): the writer's own, which refuses it.
using GuardedFile = zelk_files::GuardedFile;

// What a program adds to the harness of its own.
struct HarnessProgram {
  // Appended to --help (one or more whole lines), such as the variables it reads.
  std::string_view help_epilogue;
  // What --version prints (whole lines, zelk_text::version_text).
  std::string_view version_text;
  // Files the reports must never replace, given the card list (--cards;
  // empty without one): a JUnit path or shard status file that names one of
  // them is refused before anything runs. Nothing when null.
  std::vector<GuardedFile> (*guarded_files)(std::span<const std::uint32_t> cards) = nullptr;
  // The program's version, shown in the reports ("0.3.0").
  std::string_view version;
  // What the reports say about where the run happened besides the version and
  // the thread count ("runner_dir", "card_lock_file"), in this order.
  std::vector<std::pair<std::string, std::string>> report_properties;
  // Checks the program's own variables before anything runs: a usage problem
  // (without "error: ", as "invalid ZELK_X value ...") makes the run a usage
  // error, exit 2.
  std::optional<std::string> (*check_environment)() = nullptr;
  // The card lock setting: card 0's lock file, beside which the other cards'
  // lie (zelk/cards/card_lock.h); none: no claim shared with other processes.
  std::optional<std::string> card_lock_path;
  // The card a run without a card list uses: the one its runners will use.
  std::uint32_t unlisted_card = 0;
  // The folder of the cards' health records (zelk/cards/card_health.h);
  // none: no card's health is kept.
  std::optional<std::string> card_state_dir;
  // What --health-check runs on each card, by name.
  std::vector<std::string_view> health_scenarios;
};

// Runs the harness over `registry` with the process's command line (argv[0]
// is the program name, whose last path component the usage text shows) and
// returns the process exit status. Writes its report to stdout and usage
// errors to stderr. Returns EXIT_SOME_FAILED also when the report on stdout,
// the JUnit report or the shard status file cannot be written, so that a
// missing report never passes unnoticed. It returns when every selected
// scenario has ended. Its first step, before anything is opened, puts
// /dev/null on any of descriptors 0 to 2 that is closed, so that no file
// opened later takes the place of a standard stream.
//
// What the program adds of its own (HarnessProgram): the text --help ends
// with, what --version prints, the facts its reports carry, the files they
// must never replace, and a check of its own variables.
int run_harness(std::span<const ScenarioEntry> registry, int argc, const char* const* argv,
                const HarnessProgram& program);

}  // namespace zelk_harness
