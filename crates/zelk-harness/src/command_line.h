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
  std::optional<std::chrono::milliseconds> time_limit;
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
  // ZELK_TEST_CONTAINMENT: how runners and what they start are contained
  // (zelk/process/container.h); the best the host allows by default.
  zelk_process::Containment containment = zelk_process::Containment::Automatic;
};

// What parsing needs from the process besides its arguments.
struct ProcessEnvironment {
  std::optional<std::string> test_threads_variable{};  // ZELK_TEST_THREADS, when set
  std::uint32_t online_processors = 1;                 // used when it is not set; 0 counts as 1
  // The variables by which test engines ask for one shard and a report path.
  std::optional<std::string> test_total_shards{};      // TEST_TOTAL_SHARDS
  std::optional<std::string> test_shard_index{};       // TEST_SHARD_INDEX
  std::optional<std::string> gtest_total_shards{};     // GTEST_TOTAL_SHARDS
  std::optional<std::string> gtest_shard_index{};      // GTEST_SHARD_INDEX
  std::optional<std::string> shard_status_file{};      // TEST_SHARD_STATUS_FILE
  std::optional<std::string> xml_output_file{};        // XML_OUTPUT_FILE
  std::optional<std::string> timeout_variable{};       // ZELK_TEST_TIMEOUT, when set
  std::optional<std::string> capture_variable{};       // ZELK_TEST_CAPTURE_RUNNER_OUTPUT, when set
  std::optional<std::string> lock_timeout_variable{};  // ZELK_TEST_LOCK_TIMEOUT, when set
  std::optional<std::string> retries_variable{};       // ZELK_TEST_RETRIES, when set
  std::optional<std::string> cards_variable{};         // ZELK_TEST_CARDS, when set
  std::optional<std::string> containment_variable{};   // ZELK_TEST_CONTAINMENT, when set
};

// A command line the harness refuses. `message` names what was wrong, without
// the "error: " prefix, for example "unknown option '--foo'".
struct UsageError {
  std::string message;
};

// `args` excludes the program name. ZELK_TEST_THREADS is checked only when
// --test-threads is absent, ZELK_TEST_TIMEOUT only when --timeout is,
// ZELK_TEST_LOCK_TIMEOUT only when --lock-timeout is, ZELK_TEST_RETRIES only
// when --retries is, ZELK_TEST_CARDS only when --cards is, and
// ZELK_TEST_CAPTURE_RUNNER_OUTPUT only when --capture-runner-output is (and
// none of them when --help or --version is given).
// ZELK_TEST_CAPTURE_RUNNER_OUTPUT is "1" to capture, "0" or empty not to; any
// other value is a usage error.
//
// The shard comes from the first of these that is present: --shard K/N
// (K from 1); the pair TEST_TOTAL_SHARDS and TEST_SHARD_INDEX (index from 0),
// present when either is set; the pair GTEST_TOTAL_SHARDS and
// GTEST_SHARD_INDEX, likewise. The sources after the first present one are not
// read. A pair with one variable set, a value that is not a whole number, a
// count of 0 and an index that is not below the count are usage errors naming
// the variable. Every variable that is set but empty counts as unset.
std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> args,
                                                          const ProcessEnvironment& environment);

// The full help, printed for --help.
std::string usage_text(std::string_view program);

// The two lines printed under a usage error.
std::string short_usage(std::string_view program);

}  // namespace zelk_harness
