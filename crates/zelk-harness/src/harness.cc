#include "zelk/harness/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "card_health_runs.h"
#include "card_list.h"
#include "driver.h"
#include "listing.h"
#include "output.h"
#include "reporter.h"
#include "worker_pool.h"
#include "zelk/files/atomic_file.h"
#include "zelk/files/checked_output.h"
#include "zelk/process/interrupts.h"
#include "zelk/text/local_time.h"
#include "zelk/text/quoted.h"
#include "zelk/text/standard_streams.h"
#include "zelk/text/system_error_text.h"

extern char** environ;

namespace zelk_harness {
namespace {

using zelk_text::quoted_argument;

std::unique_ptr<Reporter> make_reporter(OutputFormat format, const HarnessContext& context) {
  switch (format) {
    case OutputFormat::Pretty: return make_pretty_reporter(context.out);
    case OutputFormat::Terse: return make_terse_reporter(context.out);
    case OutputFormat::Json: return make_json_reporter(context.out);
    case OutputFormat::Junit: return make_junit_reporter(context.out, context.err);
  }
  return make_pretty_reporter(context.out);
}

void report_junit_file_error(const HarnessContext& context, const std::string& path, std::string_view why) {
  write_and_flush(context.err,
                  fmt::format("error: cannot write the JUnit report to {}: {}\n", quoted_argument(path), why));
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string host_name() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Local time, ISO 8601 without a zone, as JUnit's timestamp attribute has it.
std::string local_timestamp() { return zelk_text::local_time_now(zelk_text::TimeForm::Iso8601); }

std::uint32_t online_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count < 1 ? 1 : static_cast<std::uint32_t>(std::min<long>(count, UINT32_MAX));
}

}  // namespace

int drive_harness(std::span<const ScenarioEntry> registry, std::span<const std::string_view> args,
                  const HarnessContext& context) {
  const std::expected<CommandLine, UsageError> parsed = parse_command_line(args, context.environment);
  if (!parsed) {
    write_and_flush(context.err, fmt::format("error: {}\n\n{}", parsed.error().message, short_usage(context.program)));
    return EXIT_USAGE_ERROR;
  }
  CommandLine command_line = *parsed;
  if (!command_line.help && context.check_environment != nullptr) {
    if (const auto problem = context.check_environment()) {
      write_and_flush(context.err, fmt::format("error: {}\n\n{}", *problem, short_usage(context.program)));
      return EXIT_USAGE_ERROR;
    }
  }
  if (command_line.help) {
    std::string help = usage_text(context.program);
    if (!context.help_epilogue.empty()) {
      help += fmt::format("\n{}", context.help_epilogue);
    }
    write_and_flush(context.out, help);
    return EXIT_ALL_PASSED;
  }
  if (command_line.version) {
    write_and_flush(context.out, context.version_text);
    return EXIT_ALL_PASSED;
  }

  // The cards' health: shown in the reports, enforced with a card list,
  // recorded by a health check and by hand.
  std::optional<zelk_cards::HealthRecords> records;
  if (context.card_state_dir) records.emplace(*context.card_state_dir);
  const bool keeps_health = records.has_value();
  if (!keeps_health && (command_line.health_check || command_line.mark_healthy || command_line.mark_unhealthy)) {
    write_and_flush(context.err, fmt::format("error: no card health is kept here: ZELK_CARD_STATE_DIR is empty\n\n{}",
                                             short_usage(context.program)));
    return EXIT_USAGE_ERROR;
  }
  if (command_line.card_status) {
    return print_card_status(records ? &*records : nullptr, context.card_lock_path, command_line.cards,
                             command_line.format == OutputFormat::Json, context.out);
  }
  if (command_line.mark_healthy || command_line.mark_unhealthy) {
    return mark_cards(*records, command_line.mark_healthy ? *command_line.mark_healthy : *command_line.mark_unhealthy,
                      command_line.mark_healthy ? zelk_cards::Health::Healthy : zelk_cards::Health::Unhealthy,
                      command_line.reason, context.version, context.hostname, context.out, context.err);
  }
  if (command_line.health_check) {
    // The health scenarios, once on every card.
    command_line.selection.filters.assign(context.health_scenarios.begin(), context.health_scenarios.end());
    command_line.selection.exact = true;
    command_line.each_card = !command_line.cards.empty();
  }

  std::vector<GuardedFile> guarded = context.guarded_files;
  if (context.guarded_files_for != nullptr) {
    for (GuardedFile& file : context.guarded_files_for(command_line.cards)) guarded.push_back(std::move(file));
  }
  if (command_line.shard_status_file) {
    if (const auto created = zelk_files::create_if_missing(*command_line.shard_status_file, {.guarded = guarded});
        !created) {
      write_and_flush(context.err,
                      fmt::format("error: cannot create the shard status file {}: {}\n",
                                  quoted_argument(*command_line.shard_status_file), created.error().reason()));
      return EXIT_SOME_FAILED;
    }
  }

  const Selection selection = select_scenarios(registry, command_line.selection);
  if (command_line.list) {
    // In a sweep each (scenario, card) is a test, as the run counts it.
    write_listing(context.out, registry, selection, command_line.format,
                  command_line.each_card ? command_line.cards.size() : 1);
    return EXIT_ALL_PASSED;
  }

  // Opened before anything runs, so that a path that cannot be written fails
  // at once rather than after a long run.
  std::optional<zelk_files::OutputFile> junit_file;
  if (command_line.junit_xml_path) {
    auto opened = zelk_files::OutputFile::open(*command_line.junit_xml_path, {.guarded = guarded, .noun = "a report"});
    if (!opened) {
      report_junit_file_error(context, *command_line.junit_xml_path, opened.error().reason());
      return EXIT_SOME_FAILED;
    }
    junit_file.emplace(std::move(*opened));
  }

  const std::unique_ptr<Reporter> reporter = make_reporter(command_line.format, context);
  RunFacts facts{
      .hostname = context.hostname, .timestamp = context.timestamp, .properties = {}, .retries = command_line.retries};
  if (!context.version.empty()) facts.properties.emplace_back("version", context.version);
  facts.properties.insert(facts.properties.end(), context.report_properties.begin(), context.report_properties.end());
  facts.properties.emplace_back("test_threads", std::to_string(command_line.test_threads));
  if (!command_line.cards.empty()) facts.properties.emplace_back("cards", card_list_text(command_line.cards));
  facts.cards = command_line.cards;
  facts.each_card = command_line.each_card;
  if (records) {
    const std::vector<std::uint32_t> unlisted = {context.unlisted_card};
    facts.card_health = card_health_facts(*records, command_line.cards.empty() ? unlisted : command_line.cards);
  }
  // With a card list an unhealthy card is out of service; a health check
  // and a sweep take every card, and --include-unhealthy asks for them.
  std::vector<std::pair<std::uint32_t, std::string>> out_of_service;
  if (!command_line.cards.empty() && !command_line.health_check && !command_line.include_unhealthy) {
    out_of_service = cards_out_of_service(facts.card_health);
    for (const auto& [card, why] : out_of_service) {
      write_and_flush(context.err,
                      fmt::format("note: card {} is {}: passed over (--include-unhealthy takes it)\n", card, why));
    }
  }
  // A report on stdout must stay whole: runners' stdout then goes to stderr.
  const bool report_owns_stdout =
      command_line.format == OutputFormat::Json || command_line.format == OutputFormat::Junit;
  RunSettings settings{
      .test_threads = command_line.test_threads,
      .slow_notice_after = context.slow_notice_after,
      .context = {},
      .retries = command_line.retries,
      .flaky_fails = command_line.flaky_fails,
      .facts = std::move(facts),
  };
  settings.context.children = {
      .timeout = command_line.timeout,
      .kill_grace = command_line.kill_grace,
      .output = {.capture = command_line.capture_runner_output,
                 .stdout_to_stderr = report_owns_stdout,
                 .out = context.out,
                 .err = context.err},
      .containment = command_line.containment,
      .adopts_orphans = context.adopts_orphans,
  };
  settings.context.cards = {
      .cards = command_line.cards.empty() ? std::vector<std::uint32_t>{context.unlisted_card} : command_line.cards,
      .listed = !command_line.cards.empty(),
      .lock_path = context.card_lock_path,
      .lock_timeout = command_line.lock_timeout,
      .notice_after = std::chrono::seconds(1),
      .notices = context.err,
      .out_of_service = std::move(out_of_service),
  };
  if (command_line.health_check) {
    settings.before_report = [&](SuiteReport& finished) {
      finished.health_changes = record_health_check(*records, finished, command_line.cards, context.unlisted_card,
                                                    context.version, context.hostname);
    };
  }
  SuiteReport report;
  try {
    report = run_suite(registry, selection, settings, *reporter);
  } catch (const RunNotStarted& error) {
    write_and_flush(context.err, fmt::format("error: cannot run the scenarios: {}\n", error.what()));
    return EXIT_SOME_FAILED;
  } catch (const std::system_error& error) {
    // No thread could be started: nothing ran, and nothing is reported as passed.
    write_and_flush(context.err,
                    fmt::format("error: cannot run the scenarios: {}\n", zelk_text::system_error_text(error.code())));
    return EXIT_SOME_FAILED;
  }
  int status = report.failed() ? EXIT_SOME_FAILED : report.errored() ? EXIT_ERRORS_ONLY : EXIT_ALL_PASSED;
  for (const HealthChange& change : report.health_changes) {
    if (change.error.empty()) continue;
    write_and_flush(context.err, fmt::format("error: cannot record card {}'s health: {}\n", change.card, change.error));
    status = EXIT_SOME_FAILED;
  }

  if (junit_file) {
    const std::string document = junit_document(report);
    if (const auto committed = junit_file->commit(std::as_bytes(std::span(document))); !committed) {
      report_junit_file_error(context, *command_line.junit_xml_path, committed.error().reason());
      status = EXIT_SOME_FAILED;
    }
  }
  return status;
}

int run_harness(std::span<const ScenarioEntry> registry, int argc, const char* const* argv,
                const HarnessProgram& program_info) {
  // First, before anything is opened: a file opened while stdout is closed
  // would become stdout and receive the report.
  if (const int error = zelk_text::open_closed_standard_streams(); error != 0) {
    const std::string message =
        fmt::format("error: cannot open /dev/null for a closed standard stream: {}\n",
                    zelk_text::system_error_text(std::error_code(error, std::system_category())));
    std::fputs(message.c_str(), stderr);
    return EXIT_SOME_FAILED;
  }
  HarnessContext context;
  context.help_epilogue = program_info.help_epilogue;
  context.version_text = program_info.version_text;
  context.guarded_files_for = program_info.guarded_files;
  context.version = program_info.version;
  context.report_properties = program_info.report_properties;
  context.hostname = host_name();
  context.timestamp = local_timestamp();
  context.check_environment = program_info.check_environment;
  context.card_lock_path = program_info.card_lock_path;
  context.unlisted_card = program_info.unlisted_card;
  context.card_state_dir = program_info.card_state_dir;
  context.health_scenarios = program_info.health_scenarios;
  std::string program;
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    program = base_name(argv[0]);
    program = zelk_text::shown(program);
    context.program = program;
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      context.environment.variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  context.environment.online_processors = online_processors();
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + std::max(argc, 0));

  // A reader that went away (`| head`) is a report that cannot be written,
  // told as such at the end, not a death by SIGPIPE that loses the JUnit
  // report; runners get the default action back (spawn).
  ::signal(SIGPIPE, SIG_IGN);
  // Descriptor 1 as it is now: a stdout closed at start holds /dev/null,
  // and the report is dropped there as it always was.
  zelk_files::CheckedOutput out(STDOUT_FILENO);
  context.out = out.file();
  if (const std::error_code error = zelk_process::install_signal_handlers()) {
    write_and_flush(stderr,
                    fmt::format("error: cannot watch for interrupts: {}\n", zelk_text::system_error_text(error)));
    return EXIT_SOME_FAILED;
  }
  zelk_process::end_process_on_second_interrupt();
  // Handled from here on: an interrupt held since the program started (or
  // left pending by its parent) interrupts the run now, which then reports
  // every scenario as not run.
  zelk_process::release_interrupts();
  // What runners leave behind becomes the suite's own, to be found, waited
  // for and ended.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) {
    write_and_flush(stderr, fmt::format("error: cannot adopt what runners leave behind: {}\n",
                                        zelk_text::system_error_text(std::error_code(errno, std::system_category()))));
    return EXIT_SOME_FAILED;
  }
  context.adopts_orphans = true;
  const int status = drive_harness(registry, args, context);
  const int write_error = out.finish();
  if (write_error != 0) {
    write_and_flush(stderr, fmt::format("error: writing the report: {}\n", zelk_text::system_error_text(std::error_code(
                                                                               write_error, std::system_category()))));
  }
  // The reports are written: end the way the interrupt asked, so that a shell
  // or a CI system sees the real cause.
  if (const int signal = zelk_process::interrupting_signal(); signal != 0) {
    zelk_process::end_by_signal(signal);
    return 128 + signal;
  }
  if (write_error != 0) {
    return EXIT_SOME_FAILED;
  }
  return status;
}

}  // namespace zelk_harness
