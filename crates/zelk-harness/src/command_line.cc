#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "card_list.h"
#include "zelk/process/container.h"
#include "zelk/text/quoted.h"

namespace zelk_harness {
namespace {

using zelk_text::quoted_argument;

constexpr std::string_view TEST_THREADS_VARIABLE = "ZELK_TEST_THREADS";
constexpr std::uint32_t LARGEST_NUMBER = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view TIMEOUT_VARIABLE = "ZELK_TEST_TIMEOUT";
constexpr std::string_view CAPTURE_VARIABLE = "ZELK_TEST_CAPTURE_RUNNER_OUTPUT";
constexpr std::string_view LOCK_TIMEOUT_VARIABLE = "ZELK_TEST_LOCK_TIMEOUT";
constexpr std::string_view RETRIES_VARIABLE = "ZELK_TEST_RETRIES";
constexpr std::string_view CARDS_VARIABLE = "ZELK_TEST_CARDS";
constexpr std::string_view CONTAINMENT_VARIABLE = "ZELK_TEST_CONTAINMENT";
// More than enough for a flaky card; a typo of 1000 would hold the card for hours.
constexpr std::uint32_t MOST_RETRIES = 100;

std::unexpected<UsageError> usage_error(std::string message) { return std::unexpected(UsageError{std::move(message)}); }

// "invalid SOURCE value 'TEXT': PROBLEM", where `source` names where the
// value came from: an option or a variable.
std::unexpected<UsageError> invalid_value(std::string_view source, std::string_view text, std::string_view problem) {
  return usage_error(fmt::format("invalid {} value {}: {}", source, quoted_argument(text), problem));
}

std::string too_large_problem() { return fmt::format("the number is too large (at most {})", LARGEST_NUMBER); }

enum class NumberProblem { NotWhole, TooLarge };

// Decimal digits only: no sign, no space.
std::expected<std::uint32_t, NumberProblem> parse_whole_number(std::string_view text) {
  std::uint32_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || stop != end) return std::unexpected(NumberProblem::NotWhole);
  if (error == std::errc::result_out_of_range) return std::unexpected(NumberProblem::TooLarge);
  if (error != std::errc()) return std::unexpected(NumberProblem::NotWhole);
  return value;
}

// A thread or shard count.
std::expected<std::uint32_t, UsageError> parse_count(std::string_view source, std::string_view text) {
  const auto count = parse_whole_number(text);
  if (!count && count.error() == NumberProblem::TooLarge) {
    return invalid_value(source, text, too_large_problem());
  }
  if (!count || *count == 0) {
    return invalid_value(source, text, "expected a whole number of at least 1");
  }
  return *count;
}

// --shard K/N, K counted from 1.
std::expected<Shard, UsageError> parse_shard_option(std::string_view text) {
  constexpr std::string_view SOURCE = "--shard";
  const std::size_t slash = text.find('/');
  const auto k = parse_whole_number(text.substr(0, slash));
  const auto n = parse_whole_number(slash == std::string_view::npos ? "" : text.substr(slash + 1));
  if ((!k && k.error() == NumberProblem::TooLarge) || (!n && n.error() == NumberProblem::TooLarge)) {
    return invalid_value(SOURCE, text, too_large_problem());
  }
  if (!k || !n || *k == 0 || *k > *n) {
    return invalid_value(SOURCE, text, "expected K/N, whole numbers with 1 <= K <= N");
  }
  return Shard{.index = *k - 1, .count = *n};
}

// The shard asked for by the first pair of test-engine variables that is
// present (either of its two set); nothing when neither pair is.
std::expected<std::optional<Shard>, UsageError> shard_from_variables(const ProcessEnvironment& environment) {
  struct Pair {
    std::string_view total_name;
    std::string_view index_name;
    const std::optional<std::string>& total;
    const std::optional<std::string>& index;
  };
  const Pair pairs[] = {
      {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", environment.test_total_shards, environment.test_shard_index},
      {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", environment.gtest_total_shards, environment.gtest_shard_index},
  };
  for (const Pair& pair : pairs) {
    if (!pair.total && !pair.index) continue;
    if (!pair.total) return usage_error(fmt::format("{} is set but {} is not", pair.index_name, pair.total_name));
    if (!pair.index) return usage_error(fmt::format("{} is set but {} is not", pair.total_name, pair.index_name));
    const auto count = parse_count(pair.total_name, *pair.total);
    if (!count) return std::unexpected(count.error());
    const auto index = parse_whole_number(*pair.index);
    if (!index && index.error() == NumberProblem::TooLarge) {
      return invalid_value(pair.index_name, *pair.index, too_large_problem());
    }
    if (!index || *index >= *count) {
      return invalid_value(pair.index_name, *pair.index,
                           fmt::format("expected a whole number below {} ({})", pair.total_name, *count));
    }
    return Shard{.index = *index, .count = *count};
  }
  return std::nullopt;
}

// Seconds as digits with an optional fraction of up to three digits
// ("30", "2.5", "0.125"), to the millisecond. Nine digits before the point
// keep every sum with a clock reading far from overflow.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto all_digits = [](std::string_view digits) {
    return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 9 || !all_digits(whole) ||
      (point != std::string_view::npos && (fraction.empty() || fraction.size() > 3 || !all_digits(fraction)))) {
    return std::nullopt;
  }
  std::int64_t milliseconds = 0;
  for (char c : whole) milliseconds = milliseconds * 10 + (c - '0');
  milliseconds *= 1000;
  std::int64_t scale = 100;
  for (char c : fraction) {
    milliseconds += (c - '0') * scale;
    scale /= 10;
  }
  return std::chrono::milliseconds(milliseconds);
}

constexpr std::string_view SECONDS_FORM = "(at most 9 digits before the point and 3 after)";

std::expected<std::chrono::milliseconds, UsageError> parse_time_limit(std::string_view source, std::string_view text) {
  const auto limit = parse_seconds(text);
  if (!limit || limit->count() == 0) {
    return usage_error(
        fmt::format("invalid {} value {}: expected a number of seconds greater than 0, such as 30 or "
                    "2.5 {}",
                    source, quoted_argument(text), SECONDS_FORM));
  }
  return *limit;
}

std::expected<std::chrono::milliseconds, UsageError> parse_kill_grace(std::string_view text) {
  const auto grace = parse_seconds(text);
  if (!grace) {
    return usage_error(fmt::format("invalid --kill-grace value {}: expected a number of seconds, such as 10 or 0.5 {}",
                                   quoted_argument(text), SECONDS_FORM));
  }
  return *grace;
}

// A retry count: a whole number from 0 to MOST_RETRIES.
std::expected<std::uint32_t, UsageError> parse_retries(std::string_view source, std::string_view text) {
  const auto count = parse_whole_number(text);
  if (!count || *count > MOST_RETRIES) {
    return invalid_value(source, text, fmt::format("expected a whole number from 0 to {}", MOST_RETRIES));
  }
  return *count;
}

std::expected<bool, UsageError> parse_flaky_result(std::string_view text) {
  if (text == "pass") return false;
  if (text == "fail") return true;
  return invalid_value("--flaky-result", text, "expected pass or fail");
}

// "1" captures; "0" and empty, which a CI matrix may set to switch it off, do not.
std::expected<bool, UsageError> parse_capture_variable(std::string_view text) {
  if (text == "1") return true;
  if (text == "0" || text.empty()) return false;
  return invalid_value(CAPTURE_VARIABLE, text, "expected 1 to capture, or 0 or an empty value not to");
}

std::expected<OutputFormat, UsageError> parse_format(std::string_view text) {
  if (text == "pretty") return OutputFormat::Pretty;
  if (text == "terse") return OutputFormat::Terse;
  if (text == "json") return OutputFormat::Json;
  if (text == "junit") return OutputFormat::Junit;
  return invalid_value("--format", text, "expected pretty, terse, json or junit");
}

enum class Option {
  Help,
  Version,
  List,
  Exact,
  Ignored,
  IncludeIgnored,
  Skip,
  Format,
  TestThreads,
  JunitXml,
  Shard,
  Timeout,
  KillGrace,
  CaptureRunnerOutput,
  LockTimeout,
  Retries,
  FlakyResult,
  Cards,
  EachCard
};

struct KnownOption {
  std::string_view name;
  Option option;
  bool takes_value;
};

constexpr KnownOption OPTIONS[] = {
    {"--help", Option::Help, false},
    {"--version", Option::Version, false},
    {"--list", Option::List, false},
    {"--exact", Option::Exact, false},
    {"--ignored", Option::Ignored, false},
    {"--include-ignored", Option::IncludeIgnored, false},
    {"--skip", Option::Skip, true},
    {"--format", Option::Format, true},
    {"--test-threads", Option::TestThreads, true},
    {"--junit-xml", Option::JunitXml, true},
    {"--shard", Option::Shard, true},
    {"--timeout", Option::Timeout, true},
    {"--kill-grace", Option::KillGrace, true},
    {"--capture-runner-output", Option::CaptureRunnerOutput, false},
    {"--lock-timeout", Option::LockTimeout, true},
    {"--retries", Option::Retries, true},
    {"--flaky-result", Option::FlakyResult, true},
    {"--cards", Option::Cards, true},
    {"--each-card", Option::EachCard, false},
};

const KnownOption* find_option(std::string_view name) {
  for (const KnownOption& known : OPTIONS) {
    if (known.name == name) {
      return &known;
    }
  }
  return nullptr;
}

// Options that may be given once only; flags and --skip may repeat.
struct SeenOnce {
  bool format = false;
  bool test_threads = false;
  bool junit_xml = false;
  bool shard = false;
  bool timeout = false;
  bool kill_grace = false;
  bool lock_timeout = false;
  bool retries = false;
  bool flaky_result = false;
  bool cards = false;
};

}  // namespace

std::expected<CommandLine, UsageError> parse_command_line(std::span<const std::string_view> args,
                                                          const ProcessEnvironment& given) {
  // An empty variable counts as unset, as a CI matrix that blanks it means.
  ProcessEnvironment environment = given;
  for (std::optional<std::string>* variable :
       {&environment.test_threads_variable, &environment.test_total_shards, &environment.test_shard_index,
        &environment.gtest_total_shards, &environment.gtest_shard_index, &environment.shard_status_file,
        &environment.xml_output_file, &environment.timeout_variable, &environment.capture_variable,
        &environment.lock_timeout_variable, &environment.retries_variable, &environment.cards_variable,
        &environment.containment_variable}) {
    if (*variable && (*variable)->empty()) variable->reset();
  }
  CommandLine command_line;
  SeenOnce seen;
  bool ignored = false;
  bool include_ignored = false;
  std::optional<std::string_view> test_threads_text;
  std::optional<std::string_view> timeout_text;
  std::optional<std::string_view> lock_timeout_text;
  std::optional<std::string_view> retries_text;
  std::optional<std::string_view> cards_text;
  bool capture_option = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      for (++i; i < args.size(); ++i) {
        command_line.selection.filters.emplace_back(args[i]);
      }
      break;
    }
    if (arg == "-h") {
      command_line.help = true;
      return command_line;
    }
    if (!arg.starts_with("--")) {
      if (arg.size() > 1 && arg.starts_with('-')) {
        return usage_error(fmt::format("unknown option {}", quoted_argument(arg)));
      }
      command_line.selection.filters.emplace_back(arg);  // "-" alone is a filter too
      continue;
    }

    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const KnownOption* option = find_option(name);
    if (option == nullptr) {
      return usage_error(fmt::format("unknown option {}", quoted_argument(name)));
    }
    std::string_view value;
    if (option->takes_value) {
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return usage_error(fmt::format("option '{}' requires a value", name));
      }
    } else if (equals != std::string_view::npos) {
      return usage_error(fmt::format("option '{}' does not take a value", name));
    }

    const auto once = [&](bool& flag) -> std::expected<void, UsageError> {
      if (flag) {
        return usage_error(fmt::format("option '{}' given more than once", name));
      }
      flag = true;
      return {};
    };

    switch (option->option) {
      case Option::Help: command_line.help = true; return command_line;
      case Option::Version: command_line.version = true; return command_line;
      case Option::List: command_line.list = true; break;
      case Option::Exact: command_line.selection.exact = true; break;
      case Option::Ignored: ignored = true; break;
      case Option::IncludeIgnored: include_ignored = true; break;
      case Option::Skip: command_line.selection.skip_patterns.emplace_back(value); break;
      case Option::Format: {
        if (auto ok = once(seen.format); !ok) return std::unexpected(ok.error());
        auto format = parse_format(value);
        if (!format) return std::unexpected(format.error());
        command_line.format = *format;
        break;
      }
      case Option::TestThreads:
        if (auto ok = once(seen.test_threads); !ok) return std::unexpected(ok.error());
        test_threads_text = value;
        break;
      case Option::JunitXml:
        if (auto ok = once(seen.junit_xml); !ok) return std::unexpected(ok.error());
        if (value.empty()) {
          return usage_error("option '--junit-xml' requires a non-empty path");
        }
        command_line.junit_xml_path = std::string(value);
        break;
      case Option::Shard: {
        if (auto ok = once(seen.shard); !ok) return std::unexpected(ok.error());
        auto shard = parse_shard_option(value);
        if (!shard) return std::unexpected(shard.error());
        command_line.selection.shard = *shard;
        break;
      }
      case Option::Timeout:
        if (auto ok = once(seen.timeout); !ok) return std::unexpected(ok.error());
        timeout_text = value;
        break;
      case Option::KillGrace: {
        if (auto ok = once(seen.kill_grace); !ok) return std::unexpected(ok.error());
        auto grace = parse_kill_grace(value);
        if (!grace) return std::unexpected(grace.error());
        command_line.kill_grace = *grace;
        break;
      }
      case Option::CaptureRunnerOutput: capture_option = true; break;
      case Option::LockTimeout:
        if (auto ok = once(seen.lock_timeout); !ok) return std::unexpected(ok.error());
        lock_timeout_text = value;
        break;
      case Option::Retries:
        if (auto ok = once(seen.retries); !ok) return std::unexpected(ok.error());
        retries_text = value;
        break;
      case Option::Cards:
        if (auto ok = once(seen.cards); !ok) return std::unexpected(ok.error());
        cards_text = value;
        break;
      case Option::EachCard: command_line.each_card = true; break;
      case Option::FlakyResult: {
        if (auto ok = once(seen.flaky_result); !ok) return std::unexpected(ok.error());
        auto fails = parse_flaky_result(value);
        if (!fails) return std::unexpected(fails.error());
        command_line.flaky_fails = *fails;
        break;
      }
    }
  }

  if (ignored && include_ignored) {
    return usage_error("options '--ignored' and '--include-ignored' cannot be used together");
  }
  command_line.selection.ignored_mode = ignored           ? IgnoredMode::Only
                                        : include_ignored ? IgnoredMode::Include
                                                          : IgnoredMode::Report;
  if (command_line.list && command_line.format == OutputFormat::Junit) {
    return usage_error("option '--list' cannot be used with '--format junit'");
  }
  if (command_line.list && command_line.junit_xml_path) {
    return usage_error("option '--list' cannot be used with '--junit-xml'");
  }

  std::expected<std::uint32_t, UsageError> threads = std::max<std::uint32_t>(environment.online_processors, 1);
  if (test_threads_text) {
    threads = parse_count("--test-threads", *test_threads_text);
  } else if (environment.test_threads_variable) {
    threads = parse_count(TEST_THREADS_VARIABLE, *environment.test_threads_variable);
  }
  if (!threads) return std::unexpected(threads.error());
  command_line.test_threads = *threads;

  if (!seen.shard) {
    auto shard = shard_from_variables(environment);
    if (!shard) return std::unexpected(shard.error());
    command_line.selection.shard = *shard;
  }
  const auto set = [](const std::optional<std::string>& variable) { return variable && !variable->empty(); };
  if (set(environment.shard_status_file)) {
    command_line.shard_status_file = *environment.shard_status_file;
  }
  // A test engine sets it for every run; a listing writes no report.
  if (!command_line.junit_xml_path && !command_line.list && set(environment.xml_output_file)) {
    command_line.junit_xml_path = *environment.xml_output_file;
  }
  if (timeout_text || environment.timeout_variable) {
    auto limit = timeout_text ? parse_time_limit("--timeout", *timeout_text)
                              : parse_time_limit(TIMEOUT_VARIABLE, *environment.timeout_variable);
    if (!limit) return std::unexpected(limit.error());
    command_line.time_limit = *limit;
  }
  if (lock_timeout_text || environment.lock_timeout_variable) {
    auto limit = lock_timeout_text ? parse_time_limit("--lock-timeout", *lock_timeout_text)
                                   : parse_time_limit(LOCK_TIMEOUT_VARIABLE, *environment.lock_timeout_variable);
    if (!limit) return std::unexpected(limit.error());
    command_line.lock_timeout = *limit;
  }
  if (retries_text || environment.retries_variable) {
    auto retries = retries_text ? parse_retries("--retries", *retries_text)
                                : parse_retries(RETRIES_VARIABLE, *environment.retries_variable);
    if (!retries) return std::unexpected(retries.error());
    command_line.retries = *retries;
  }
  if (cards_text || environment.cards_variable) {
    const std::string_view source = cards_text ? "--cards" : CARDS_VARIABLE;
    const std::string_view text = cards_text ? *cards_text : *environment.cards_variable;
    auto cards = parse_card_list(text);
    if (!cards) return invalid_value(source, text, cards.error());
    command_line.cards = std::move(*cards);
  }
  if (command_line.each_card && command_line.cards.empty()) {
    return usage_error(fmt::format("option '--each-card' needs a card list (--cards or {})", CARDS_VARIABLE));
  }
  if (capture_option) {
    command_line.capture_runner_output = true;
  } else if (environment.capture_variable) {
    auto capture = parse_capture_variable(*environment.capture_variable);
    if (!capture) return std::unexpected(capture.error());
    command_line.capture_runner_output = *capture;
  }
  if (environment.containment_variable) {
    const auto containment = zelk_process::parse_containment(*environment.containment_variable);
    if (!containment) {
      return invalid_value(CONTAINMENT_VARIABLE, *environment.containment_variable,
                           "expected auto, cgroup2, freezer or process-group");
    }
    command_line.containment = *containment;
  }
  return command_line;
}

std::string usage_text(std::string_view program) {
  return fmt::format(
      "usage: {0} [OPTIONS] [FILTER...]\n"
      "\n"
      "Runs the scenarios whose name contains any FILTER (every scenario when no\n"
      "FILTER is given). Arguments after '--' are filters even if they start with '-'.\n"
      "\n"
      "Options:\n"
      "  --exact              a FILTER or --skip PATTERN must equal the whole name\n"
      "  --skip PATTERN       leave out scenarios whose name contains PATTERN (repeatable)\n"
      "  --ignored            run only the scenarios marked ignored\n"
      "  --include-ignored    run the scenarios marked ignored as well\n"
      "  --list               list the selected scenarios instead of running them\n"
      "  --format FORMAT      pretty (default), terse, json or junit\n"
      "  --test-threads N     run up to N scenarios at once (default: {1},\n"
      "                       else the number of online processors)\n"
      "  --junit-xml PATH     also write a JUnit XML report to PATH\n"
      "                       (default: XML_OUTPUT_FILE)\n"
      "  --shard K/N          run shard K of N: the i-th selected scenario (from 0) is in\n"
      "                       shard (i mod N) + 1; the others count as filtered out\n"
      "  --timeout SECONDS    stop a runner still alive after SECONDS: SIGTERM, then\n"
      "                       SIGKILL after the grace period (default:\n"
      "                       {2}, else no limit)\n"
      "  --kill-grace SECONDS how long a runner gets after SIGTERM or an interrupt before\n"
      "                       SIGKILL (default 10)\n"
      "  --lock-timeout SECONDS\n"
      "                       give up waiting for the card after SECONDS: the scenario\n"
      "                       is then an error (default: {4}, else wait\n"
      "                       for ever)\n"
      "  --retries N          run a failed scenario again, up to N more times (not an\n"
      "                       error, not an interrupted one); a pass after failures is\n"
      "                       reported as flaky (default: {5}, else 0)\n"
      "  --flaky-result pass|fail\n"
      "                       whether a flaky pass passes the run (default pass)\n"
      "  --cards LIST         the host's cards to use, as the stack numbers them\n"
      "                       (0,1,2,3 or 0-3): a scenario takes any free one, and\n"
      "                       its runners get ZELK_CARD_ID (default: {6}, else\n"
      "                       one unnamed card)\n"
      "  --each-card          run each selected scenario once on every listed card\n"
      "  --capture-runner-output\n"
      "                       read each runner's stdout and stderr through pipes: still\n"
      "                       passed on as they arrive, and the last 1 MiB of each kept\n"
      "                       with the scenario for the reports (default: on when\n"
      "                       {3}=1; 0 or empty: off)\n"
      "  --version            print the version and exit\n"
      "  -h, --help           print this help and exit\n"
      "\n"
      "Options also take their value as --option=VALUE. SECONDS may have up to three\n"
      "decimals (2.5).\n"
      "\n"
      "Runners write to the suite's stdout and stderr; with --format json or junit,\n"
      "stdout holds the report alone and a runner's stdout goes to stderr.\n"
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
      "On SIGINT, SIGTERM, SIGHUP or SIGQUIT no further scenario starts, the signal is\n"
      "forwarded to the running runner's process group (SIGKILL after the grace\n"
      "period, or at once on a second signal), the scenarios not run are reported as\n"
      "such, the reports are written, and the suite ends by the same signal.\n"
      "\n"
      "A runner and everything it starts run in a container of their own, which the\n"
      "suite empties when the run ends: a cgroup where this user may make one (v2,\n"
      "else the v1 freezer), otherwise the runner's process group and the orphans the\n"
      "suite adopts. {7} chooses: auto (default), cgroup2, freezer\n"
      "or process-group.\n"
      "\n"
      "Exit status: 0 when every selected scenario passed (or none was selected),\n"
      "1 when any failed or a report (on stdout or in the JUnit file) or the shard\n"
      "status file could not be written, 2 on a usage error, 3 when none failed but\n"
      "one could not be run or judged for a reason outside the card and the stack\n"
      "(an error: the card could not be had, a runner could not be started, a file\n"
      "could not be read), which a CI may run again on another host. Every variable\n"
      "that is set but empty counts as unset.\n",
      program, TEST_THREADS_VARIABLE, TIMEOUT_VARIABLE, CAPTURE_VARIABLE, LOCK_TIMEOUT_VARIABLE, RETRIES_VARIABLE,
      CARDS_VARIABLE, CONTAINMENT_VARIABLE);
}

std::string short_usage(std::string_view program) {
  return fmt::format("usage: {0} [OPTIONS] [FILTER...]\nTry '{0} --help' for more information.\n", program);
}

}  // namespace zelk_harness
