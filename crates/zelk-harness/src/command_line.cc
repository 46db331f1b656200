/*
 * Turns the arguments and the environment into a CommandLine, or into a usage error with one
 * message. A constexpr table holds the options with their help texts and the functions that store
 * their values, and parsing, the help text and option_names() all read it. parse_command_line()
 * lets the table fill a Parsing, returns early for --help and --version, checks the combinations
 * that no single option can judge, and last takes from the test engines' variables what the
 * options left open. That order matters: the checks need every argument applied, and some of them
 * must run before the engines' variables are read.
 */
#include "command_line.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "card_list.h"
#include "zelk/options/option_table.h"
#include "zelk/process/container.h"
#include "zelk/text/quoted.h"
#include "zelk/text/values.h"

namespace zelk_harness {
namespace {

using zelk_options::Problem;
using zelk_text::quoted_argument;

// Values parsed against this bound are narrowed to 32 bits with a plain cast, so a larger bound
// would let big numbers wrap silently.
constexpr std::uint64_t LARGEST_COUNT = std::numeric_limits<std::uint32_t>::max();
// More than enough for a flaky card; a typo of 1000 would hold the card for hours.
constexpr std::uint64_t MOST_RETRIES = 100;

// What the table fills in, and what only the checks after it need.
struct Parsing {
  CommandLine line;
  // Two flags instead of one mode, because giving both options is an error that shows only after
  // the whole line is read.
  bool ignored = false;
  bool include_ignored = false;
  // Set by the option alone, not by the test engines' variables: it keeps those from being read
  // and lets --health-check refuse an explicit --shard.
  bool shard_given = false;
  // Empty until the option or its variable gives a number; the default comes from the environment,
  // which the table's functions do not see.
  std::optional<std::uint32_t> test_threads;
};

// Returning std::unexpected lets functions with different success types, a shard or a whole
// command line, return the same error directly.
std::unexpected<UsageError> usage_error(std::string message) { return std::unexpected(UsageError{std::move(message)}); }

// "invalid SOURCE value 'TEXT': PROBLEM", where `source` names where the
// value came from.
std::unexpected<UsageError> invalid_value(std::string_view source, std::string_view text, std::string_view problem) {
  // Serves the shard variables, which are read outside the table; an error from the table's parser
  // is passed on with its own message.
  return usage_error(fmt::format("invalid {} value {}: {}", source, quoted_argument(text), problem));
}

// Shared by --timeout and --lock-timeout. The slot is written only once the text has parsed, so it
// stays empty both when nothing was given and when the value was bad.
Problem set_seconds(std::optional<std::chrono::milliseconds>& slot, std::string_view text) {
  const auto seconds = zelk_text::parse_seconds(text, false);
  if (!seconds) return seconds.error();
  slot = *seconds;
  return std::nullopt;
}

// The options of the suite, in the order --help lists them.
constexpr zelk_options::Option<Parsing> OPTIONS[] = {
    {.name = "--exact",
     .help = "a FILTER or --skip PATTERN must equal the whole name",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       // Patterns are only collected during parsing, so --exact also counts for filters and --skip
       // patterns that stand before it.
       p.line.selection.exact = true;
       return std::nullopt;
     }},
    {.name = "--skip",
     .value = "PATTERN",
     .help = "leave out scenarios whose name contains PATTERN (repeatable)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       p.line.selection.skip_patterns.emplace_back(text);
       return std::nullopt;
     },
     .repeatable = true},
    {.name = "--ignored",
     .help = "run only the scenarios marked ignored",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.ignored = true;
       return std::nullopt;
     }},
    {.name = "--include-ignored",
     .help = "run the scenarios marked ignored as well",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.include_ignored = true;
       return std::nullopt;
     }},
    {.name = "--list",
     .help = "list the selected scenarios instead of running them",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.line.list = true;
       return std::nullopt;
     }},
    {.name = "--format",
     .value = "FORMAT",
     .help = "pretty (default), terse, json or junit; with json or junit stdout holds the report alone and a "
             "runner's stdout goes to stderr",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       constexpr std::pair<std::string_view, OutputFormat> FORMATS[] = {{"pretty", OutputFormat::Pretty},
                                                                        {"terse", OutputFormat::Terse},
                                                                        {"json", OutputFormat::Json},
                                                                        {"junit", OutputFormat::Junit}};
       // The comparison is exact and case-sensitive: "JSON" matches no entry and falls through to
       // the message below.
       for (const auto& [name, format] : FORMATS) {
         if (text == name) {
           p.line.format = format;
           return std::nullopt;
         }
       }
       return "expected pretty, terse, json or junit";
     }},
    {.name = "--test-threads",
     .value = "N",
     .variable = "ZELK_TEST_THREADS",
     .help = "run up to N scenarios at once (default: ZELK_TEST_THREADS, else the number of online processors); a "
             "card still has one runner at a time",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       const auto threads = zelk_text::parse_whole_number(text, 1, LARGEST_COUNT);
       if (!threads) return threads.error();
       // The bound given to the parse keeps the number within 32 bits, so the cast drops nothing.
       p.test_threads = static_cast<std::uint32_t>(*threads);
       return std::nullopt;
     }},
    {.name = "--junit-xml",
     .value = "PATH",
     .help = "also write a JUnit XML report to PATH, whole or not at all (default: XML_OUTPUT_FILE, unless "
             "listing)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // An empty path is an error here, whereas an empty XML_OUTPUT_FILE counts as unset.
       if (text.empty()) return "expected a path";
       p.line.junit_xml_path = std::string(text);
       return std::nullopt;
     }},
    {.name = "--shard",
     .value = "K/N",
     .help = "run shard K of N: the i-th selected scenario (from 0) is in shard (i mod N) + 1; the others count as "
             "filtered out (default: the test engines' shard variables below)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // Splits at the first slash. Without one, K is parsed from the whole text and N from an
       // empty view, which is no number from 1 up, so "3" is refused just like "3/". In "1/2/3"
       // the text for N is "2/3", which is no number either.
       const std::size_t slash = text.find('/');
       const auto k = zelk_text::parse_whole_number(text.substr(0, slash), 1, LARGEST_COUNT);
       const auto n = zelk_text::parse_whole_number(
           slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1), 1, LARGEST_COUNT);
       // The comparison dereferences both results, so it has to come after the two tests that they
       // hold a number. One message covers every way the value can be wrong.
       if (!k || !n || *k > *n) return fmt::format("expected K/N, whole numbers with 1 <= K <= N <= {}", LARGEST_COUNT);
       // K counts from 1 and the stored index from 0: "2/4" becomes index 1 of count 4. As K is at
       // most N, the index stays below the count, the same range that the shard variables are held
       // to.
       p.line.selection.shard =
           Shard{.index = static_cast<std::uint32_t>(*k - 1), .count = static_cast<std::uint32_t>(*n)};
       p.shard_given = true;
       return std::nullopt;
     }},
    {.name = "--timeout",
     .value = "SECONDS",
     .variable = "ZELK_TEST_TIMEOUT",
     .help = "stop a runner still alive after SECONDS: SIGTERM, then SIGKILL after the grace period; its scenario "
             "fails as timed out (default: ZELK_TEST_TIMEOUT, else no limit)",
     .apply = [](Parsing& p, std::string_view text) { return set_seconds(p.line.timeout, text); }},
    {.name = "--kill-grace",
     .value = "SECONDS",
     .help = "how long a runner gets after SIGTERM or an interrupt before SIGKILL (default 10)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // Does not go through set_seconds(), which passes false to parse_seconds where this option
       // passes true.
       const auto grace = zelk_text::parse_seconds(text, true);
       if (!grace) return grace.error();
       p.line.kill_grace = *grace;
       return std::nullopt;
     }},
    {.name = "--lock-timeout",
     .value = "SECONDS",
     .variable = "ZELK_TEST_LOCK_TIMEOUT",
     .help = "give up waiting for a card (another suite's claim, or what a runner left running) after SECONDS: "
             "the scenario is then an error (default: ZELK_TEST_LOCK_TIMEOUT, else wait for ever)",
     .apply = [](Parsing& p, std::string_view text) { return set_seconds(p.line.lock_timeout, text); }},
    {.name = "--retries",
     .value = "N",
     .variable = "ZELK_TEST_RETRIES",
     .help = "run a failed scenario again, up to N more times (not an error, not an interrupted one); a pass after "
             "failures is reported as flaky (default: ZELK_TEST_RETRIES, else 0)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // 0 is accepted and means no second run; 101 is refused.
       const auto retries = zelk_text::parse_whole_number(text, 0, MOST_RETRIES);
       if (!retries) return retries.error();
       p.line.retries = static_cast<std::uint32_t>(*retries);
       return std::nullopt;
     }},
    {.name = "--flaky-result",
     .value = "pass|fail",
     .help = "whether a flaky pass passes the run (default pass)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       if (text != "pass" && text != "fail") return "expected pass or fail";
       // Only the two words get past the check above, so one comparison decides: "fail" gives
       // true, "pass" false.
       p.line.flaky_fails = text == "fail";
       return std::nullopt;
     }},
    {.name = "--cards",
     .value = "LIST",
     .variable = "ZELK_TEST_CARDS",
     .help = "the host's cards to use, as the stack numbers them (0,1,2,3 or 0-3): a scenario takes any free one, "
             "and its runners get ZELK_CARD_ID (default: ZELK_TEST_CARDS, else one card, the one ZELK_CARD_ID "
             "names or 0)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // The messages of parse_card_list() name no option or variable, so this function can serve
       // --cards and ZELK_TEST_CARDS alike.
       auto cards = parse_card_list(text);
       if (!cards) return cards.error();
       p.line.cards = std::move(*cards);
       return std::nullopt;
     }},
    {.name = "--each-card",
     .help = "run each selected scenario once on every listed card",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.line.each_card = true;
       return std::nullopt;
     }},
    {.name = "--health-check",
     .help = "run the health scenarios (below) once on every listed card, or on the one card without a list, and "
             "record each card's health: unhealthy when one of them failed on it, healthy when all passed; an "
             "error leaves its record as it was. With a card list, a scenario never takes an unhealthy card",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       // Only noted here. The options it excludes may still follow on the line, so
       // parse_command_line() checks for them after the last argument.
       p.line.health_check = true;
       return std::nullopt;
     }},
    {.name = "--include-unhealthy",
     .help = "take unhealthy cards of the list all the same",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.line.include_unhealthy = true;
       return std::nullopt;
     }},
    {.name = "--mark-healthy",
     .value = "LIST",
     .help = "record the listed cards as healthy, by hand, and run nothing",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       auto cards = parse_card_list(text);
       if (!cards) return cards.error();
       // That this field holds a list at all is what marks the action; parse_command_line() counts
       // it among the actions of which one is allowed.
       p.line.mark_healthy = std::move(*cards);
       return std::nullopt;
     }},
    {.name = "--mark-unhealthy",
     .value = "LIST",
     .help = "record the listed cards as unhealthy, by hand, for the --reason given, and run nothing",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       auto cards = parse_card_list(text);
       if (!cards) return cards.error();
       p.line.mark_unhealthy = std::move(*cards);
       return std::nullopt;
     }},
    {.name = "--reason",
     .value = "TEXT",
     .help = "why --mark-unhealthy takes its cards out of service",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // Refusing an empty text means that a reason which is present says something, so the later
       // check needs to test only for its presence.
       if (text.empty()) return "expected a reason";
       p.line.reason = std::string(text);
       return std::nullopt;
     }},
    {.name = "--card-status",
     .help = "say for each card of the list (or each card with a lock file or a health record) whether it is free "
             "or held and by whom, and how healthy it is (--format json: one object per card); run nothing",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       // Works without a card list, unlike --each-card, so nothing further down demands one for
       // it.
       p.line.card_status = true;
       return std::nullopt;
     }},
    {.name = "--capture-runner-output",
     .variable = "ZELK_TEST_CAPTURE_RUNNER_OUTPUT",
     .help = "read each runner's stdout and stderr through pipes: still passed on as they arrive, and the last "
             "1 MiB of each kept with the scenario for the reports (default: on when "
             "ZELK_TEST_CAPTURE_RUNNER_OUTPUT=1; 0 or empty: off)",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // The option gives no value; the variable gives 1, or 0 to switch it off.
       if (text != "" && text != "1" && text != "0") return "expected 1 to capture, or 0 or an empty value not to";
       // Only "0" switches capture off. Empty text gets here from the option itself and switches
       // it on; an empty variable does not arrive as text, because variable() reports it as unset.
       p.line.capture_runner_output = text != "0";
       return std::nullopt;
     }},
    {.name = "--version",
     .help = "print the version and exit",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.line.version = true;
       return std::nullopt;
     },
     .ends_parsing = true},
    {.name = "--help",
     .help = "print this help and exit",
     .apply = [](Parsing& p, std::string_view) -> Problem {
       p.line.help = true;
       return std::nullopt;
     },
     .ends_parsing = true,
     .alias = "-h"},
    {.variable = "ZELK_TEST_CONTAINMENT",
     .help = "how a runner and what it starts are contained, and emptied when the run ends: auto (default: a cgroup "
             "where this user may make one, v2, else the v1 freezer, else the runner's process group and the "
             "orphans the suite adopts), cgroup2, freezer or process-group",
     .apply = [](Parsing& p, std::string_view text) -> Problem {
       // parse_containment() gives no reason when it fails, so the accepted words are spelled out
       // here and must be kept in step with it.
       const auto containment = zelk_process::parse_containment(text);
       if (!containment) return "expected auto, cgroup2, freezer or process-group";
       p.line.containment = *containment;
       return std::nullopt;
     }},
};

// Treats a variable that is set but empty like one that is not set. Both the table's variables and
// the test engines' are looked up through it, which is what makes the last sentence of the help
// text true.
std::optional<std::string> variable(const ProcessEnvironment& environment, std::string_view name) {
  const auto found = environment.variables.find(name);
  if (found == environment.variables.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// The shard asked for by the first pair of test-engine variables that is
// present (either of its two set); nothing when neither pair is.
std::expected<std::optional<Shard>, UsageError> shard_from_variables(const ProcessEnvironment& environment) {
  constexpr std::pair<std::string_view, std::string_view> PAIRS[] = {{"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX"},
                                                                     {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}};
  // The order of the pairs is their precedence. The first pair with either variable set decides,
  // by a shard or by an error, and the next is not looked at: with TEST_SHARD_INDEX alone set, the
  // result is an error even if both GTEST_ variables are good.
  for (const auto& [total_name, index_name] : PAIRS) {
    const auto total = variable(environment, total_name);
    const auto index = variable(environment, index_name);
    if (!total && !index) continue;
    if (!total) return usage_error(fmt::format("{} is set but {} is not", index_name, total_name));
    if (!index) return usage_error(fmt::format("{} is set but {} is not", total_name, index_name));
    const auto count = zelk_text::parse_whole_number(*total, 1, LARGEST_COUNT);
    if (!count) return invalid_value(total_name, *total, count.error());
    // The count is at least 1 here, so subtracting 1 cannot wrap. A total of 4 admits the indexes
    // 0 to 3; they count from 0 already, so nothing is subtracted from them as it is from K of
    // --shard.
    const auto at = zelk_text::parse_whole_number(*index, 0, *count - 1);
    // Names the other variable as well, because the upper bound comes from its value and not from
    // a fixed limit.
    if (!at) return invalid_value(index_name, *index, fmt::format("{} (below {})", at.error(), total_name));
    return Shard{.index = static_cast<std::uint32_t>(*at), .count = static_cast<std::uint32_t>(*count)};
  }
  // An empty optional is a success, meaning no sharding, and is distinct from the error that a
  // half-set pair gives.
  return std::nullopt;
}

}  // namespace

// Returns at the first problem, so the user sees one message even when several options are wrong.
// Variables are looked up in `environment` alone, which lets a caller pass in a made-up one.
std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> args,
                                                          const ProcessEnvironment& environment) {
  Parsing parsing;
  // The lookup goes through variable(), so the table never sees an empty variable. The last
  // function takes the FILTER arguments and gathers them in the order given.
  const auto parsed = zelk_options::parse<Parsing>(
      OPTIONS, args, [&](std::string_view name) { return variable(environment, name); }, parsing,
      [](Parsing& p, std::string_view filter) -> Problem {
        p.line.selection.filters.emplace_back(filter);
        return std::nullopt;
      });
  if (!parsed) return usage_error(parsed.error().message);
  CommandLine& line = parsing.line;
  // Comes before the checks, so that --help still works next to options that exclude each other.
  // What is derived further down, such as test_threads and the ignored mode, is not filled in on
  // this return.
  if (line.help || line.version) return line;

  if (parsing.ignored && parsing.include_ignored) {
    return usage_error("options '--ignored' and '--include-ignored' cannot be used together");
  }
  // Both flags together were refused above, so the order of these tests does not matter; with
  // neither, the mode is Report.
  line.selection.ignored_mode = parsing.ignored           ? IgnoredMode::Only
                                : parsing.include_ignored ? IgnoredMode::Include
                                                          : IgnoredMode::Report;
  // Of the formats only junit is refused; a listing may be pretty, terse or json.
  if (line.list && line.format == OutputFormat::Junit) {
    return usage_error("option '--list' cannot be used with '--format junit'");
  }
  // At this point the path can come only from the option, because XML_OUTPUT_FILE is read at the
  // end. Reading it earlier would make --list fail under an engine that sets the variable.
  if (line.list && line.junit_xml_path) return usage_error("option '--list' cannot be used with '--junit-xml'");
  // A processor count of 0 still gives one thread. With 8 processors the default is 8, and
  // --test-threads 2 gives 2.
  line.test_threads = parsing.test_threads.value_or(std::max<std::uint32_t>(environment.online_processors, 1));
  // Checked after parsing, since --cards may follow --each-card or the list may come from the
  // variable.
  if (line.each_card && line.cards.empty()) {
    return usage_error("option '--each-card' needs a card list (--cards or ZELK_TEST_CARDS)");
  }
  // Counting replaces a check for each of the ten possible pairs. An ordinary run counts 0, --list
  // alone 1, and --list with --card-status 2, which is refused.
  const int actions = (line.health_check ? 1 : 0) + (line.card_status ? 1 : 0) + (line.mark_healthy ? 1 : 0) +
                      (line.mark_unhealthy ? 1 : 0) + (line.list ? 1 : 0);
  if (actions > 1) {
    return usage_error(
        "only one of '--list', '--health-check', '--card-status', '--mark-healthy' and '--mark-unhealthy' at a time");
  }
  // Together with the next check this makes the two options come as a pair or not at all, so code
  // that marks cards unhealthy can count on a reason, and one given for nothing is not dropped
  // silently.
  if (line.mark_unhealthy && !line.reason) return usage_error("option '--mark-unhealthy' needs a '--reason'");
  if (line.reason && !line.mark_unhealthy) return usage_error("option '--reason' goes with '--mark-unhealthy'");
  // Tests shard_given and not the selection's shard, which at this point holds only what --shard
  // stored. The ignored options and --exact are not among those refused.
  if (line.health_check && (!line.selection.filters.empty() || !line.selection.skip_patterns.empty() ||
                            parsing.shard_given || line.each_card)) {
    return usage_error(
        "option '--health-check' runs the health scenarios on every card: it takes no FILTER, '--skip', '--shard' "
        "or '--each-card'");
  }

  // The test engines' variables.
  if (!parsing.shard_given) {
    // Skipped when --shard was given, so malformed engine variables cannot fail a run that names
    // its own shard.
    auto shard = shard_from_variables(environment);
    if (!shard) return std::unexpected(shard.error());
    line.selection.shard = *shard;
  }
  // Read whether or not a shard was asked for, and for a listing too; it does not depend on the
  // shard variables above.
  line.shard_status_file = variable(environment, "TEST_SHARD_STATUS_FILE");
  // An engine sets it for every run; a listing writes no report.
  if (!line.junit_xml_path && !line.list) line.junit_xml_path = variable(environment, "XML_OUTPUT_FILE");
  return line;
}

// The option and variable lists are generated from the table, so a new entry shows up by itself.
// The test engines' variables are not in the table: their text is kept by hand and has to follow
// shard_from_variables() and the end of parse_command_line(). A literal brace added to this text
// must be doubled, as it is a format string.
std::string usage_text(std::string_view program) {
  return fmt::format(
      "usage: {0} [OPTIONS] [FILTER...]\n"
      "\n"
      "Runs the scenarios whose name contains any FILTER (every scenario when no\n"
      "FILTER is given). Arguments after '--' are filters even if they start with '-'.\n"
      "\n"
      "Options:\n"
      "{1}"
      "\n"
      "Options also take their value as --option=VALUE. SECONDS may have up to three\n"
      "decimals (2.5).\n"
      "\n"
      "Test-engine variables, read when the matching option is not given:\n"
      "  TEST_TOTAL_SHARDS, TEST_SHARD_INDEX\n"
      "                       shard INDEX + 1 of TOTAL (INDEX from 0); set both or neither\n"
      "  GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX\n"
      "                       the same, when neither TEST_ variable is set\n"
      "  TEST_SHARD_STATUS_FILE\n"
      "                       created at the start, for test engines that check sharding\n"
      "  XML_OUTPUT_FILE      where to write the JUnit XML report (not with --list)\n"
      "\n"
      "Other variables:\n"
      "{2}"
      "\n"
      "On SIGINT, SIGTERM, SIGHUP or SIGQUIT no further scenario starts, the signal is\n"
      "forwarded to the running runner's process group (SIGKILL after the grace\n"
      "period, or at once on a second signal), the scenarios not run are reported as\n"
      "such, the reports are written, and the suite ends by the same signal.\n"
      "\n"
      "Exit status: 0 when every selected scenario passed (or none was selected),\n"
      "1 when any failed or a report (on stdout or in the JUnit file) or the shard\n"
      "status file could not be written, 2 on a usage error, 3 when none failed but\n"
      "one could not be run or judged for a reason outside the card and the stack\n"
      "(an error: the card could not be had, a runner could not be started, a file\n"
      "could not be read), which a CI may run again on another host. Each variable\n"
      "above that is set but empty counts as unset.\n",
      program, zelk_options::options_help<Parsing>(OPTIONS), zelk_options::variables_help<Parsing>(OPTIONS));
}

// The program name appears twice through the same numbered argument.
std::string short_usage(std::string_view program) {
  return fmt::format("usage: {0} [OPTIONS] [FILTER...]\nTry '{0} --help' for more information.\n", program);
}

// The views refer to the constexpr table, so they stay valid after the return. The order is that
// of the table.
std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  // An entry without an option name, such as ZELK_TEST_CONTAINMENT, is listed under its variable,
  // so no name comes out empty. Aliases such as -h are not included.
  for (const auto& option : OPTIONS) names.push_back(option.name.empty() ? option.variable : option.name);
  return names;
}

}  // namespace zelk_harness
