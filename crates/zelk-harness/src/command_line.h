// Parsing the harness's command line:
//
//   hardware_e2e [OPTIONS] [FILTER...]
//
// Options take their value as the next argument or after `=`
// (`--format json`, `--format=json`). `--` ends the options: every argument
// after it is a filter. Parsing goes left to right and stops at the first
// problem, or at `--help`/`-h` or `--version`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "selection.h"
#include "zelk/process/container.h"

namespace zelk_harness {

enum class OutputFormat { Pretty, Terse, Json, Junit };

struct CommandLine {
  bool help = false;     // when set, nothing below is meaningful
  bool version = false;  // likewise
  bool list = false;
  SelectionCriteria selection;
  OutputFormat format = OutputFormat::Pretty;
  // From --test-threads, else ZELK_TEST_THREADS, else the online processors.
  std::uint32_t test_threads = 1;
  // From --junit-xml, else XML_OUTPUT_FILE (unless listing).
  std::optional<std::string> junit_xml_path;
  // TEST_SHARD_STATUS_FILE, when set and not empty: created before anything
  // is listed or run, which tells a test engine that the program shards.
  std::optional<std::string> shard_status_file{};
  // From --timeout, else ZELK_TEST_TIMEOUT; none: runners may run as long as they run.
  std::optional<std::chrono::milliseconds> timeout;
  // From --kill-grace: how long a runner gets after SIGTERM or an interrupt before SIGKILL.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
  // From --capture-runner-output, else ZELK_TEST_CAPTURE_RUNNER_OUTPUT.
  bool capture_runner_output = false;
  // From --lock-timeout, else ZELK_TEST_LOCK_TIMEOUT; none: wait for the card for ever.
  std::optional<std::chrono::milliseconds> lock_timeout;
  // From --retries, else ZELK_TEST_RETRIES: how many more times a failed scenario runs.
  std::uint32_t retries = 0;
  // --flaky-result fail: a scenario that passed only after failing fails the run.
  bool flaky_fails = false;
  // From --cards, else ZELK_TEST_CARDS: the cards the run may use; empty: one unnamed card.
  std::vector<std::uint32_t> cards;
  // --each-card: every selected scenario runs once on each card of the list.
  bool each_card = false;
  // --health-check: run the program's health scenarios on every card and
  // record each card's health.
  bool health_check = false;
  // --include-unhealthy: cards out of service are taken all the same.
  bool include_unhealthy = false;
  // --mark-healthy LIST, --mark-unhealthy LIST with --reason TEXT: record
  // those cards' health by hand, and run nothing.
  std::optional<std::vector<std::uint32_t>> mark_healthy;
  std::optional<std::vector<std::uint32_t>> mark_unhealthy;
  std::optional<std::string> reason;
  // --card-status: say who holds each card and how healthy it is, and run nothing.
  bool card_status = false;
  // ZELK_TEST_CONTAINMENT: how runners and what they start are contained
  // (zelk/process/container.h); the best the host allows by default.
  zelk_process::Containment containment = zelk_process::Containment::Automatic;
};

// What parsing needs from the process besides its arguments.
struct ProcessEnvironment {
  // The process's environment by name; a variable set but empty counts as unset.
  std::map<std::string, std::string, std::less<>> variables{};
  std::uint32_t online_processors = 1;  // the default thread count; 0 counts as 1
};

// A command line the harness refuses. `message` names what was wrong, without
// the "error: " prefix, for example "unknown option '--foo'".
struct UsageError {
  std::string message;
};

// `args` excludes the program name. The options and the variables each
// reads when it is not given come from one table (command_line.cc), which
// --help lists; zelk/options/option_table.h says how it parses. After the
// table: the test engines' variables (the shard from TEST_TOTAL_SHARDS and
// TEST_SHARD_INDEX, else GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, when
// --shard is not given: a pair with one variable set, a value that is not a
// whole number, a count of 0 and an index not below the count are usage
// errors naming the variable; TEST_SHARD_STATUS_FILE; XML_OUTPUT_FILE unless
// --junit-xml is given or the run lists), and the checks across options.
std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> args,
                                                          const ProcessEnvironment& environment);

// The full help, printed for --help.
std::string usage_text(std::string_view program);

// The two lines printed under a usage error.
std::string short_usage(std::string_view program);

// The name of every option in the table (a variable's, for a variable alone),
// in the order of --help.
std::vector<std::string_view> option_names();

}  // namespace zelk_harness
