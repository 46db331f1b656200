#include "zelk/harness/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checked_output.h"
#include "driver.h"
#include "listing.h"
#include "output.h"
#include "quoted_argument.h"
#include "report_file.h"
#include "reporter.h"
#include "runner_output_route.h"
#include "supervisor.h"
#include "worker_pool.h"
#include "zelk/text/quoted.h"
#include "zelk/text/standard_streams.h"

namespace zelk_harness {
namespace {

std::unique_ptr<Reporter> make_reporter(OutputFormat format, const HarnessContext& context) {
  switch (format) {
    case OutputFormat::Pretty: return make_pretty_reporter(context.out);
    case OutputFormat::Terse: return make_terse_reporter(context.out);
    case OutputFormat::Json: return make_json_reporter(context.out);
    case OutputFormat::Junit: return make_junit_reporter(context.out, context.err);
  }
  return make_pretty_reporter(context.out);
}

void report_junit_file_error(const HarnessContext& context, const std::string& path, int error) {
  write_and_flush(context.err, fmt::format("error: cannot write the JUnit report to {}: {}\n", quoted_argument(path),
                                           std::strerror(error)));
}

// Creates the file if it is missing and leaves its content alone. Returns 0
// or the error number.
int create_status_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd == -1) return errno;
  ::close(fd);
  return 0;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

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
  const CommandLine& command_line = *parsed;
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

  if (command_line.shard_status_file) {
    if (const int error = create_status_file(*command_line.shard_status_file); error != 0) {
      write_and_flush(context.err, fmt::format("error: cannot create the shard status file {}: {}\n",
                                               quoted_argument(*command_line.shard_status_file), std::strerror(error)));
      return EXIT_SOME_FAILED;
    }
  }

  const Selection selection = select_scenarios(registry, command_line.selection);
  if (command_line.list) {
    write_listing(context.out, registry, selection, command_line.format);
    return EXIT_ALL_PASSED;
  }

  // Opened before anything runs, so that a path that cannot be written fails
  // at once rather than after a long run.
  std::optional<ReportFile> junit_file;
  if (command_line.junit_xml_path) {
    auto opened = ReportFile::open(*command_line.junit_xml_path);
    if (!opened) {
      report_junit_file_error(context, *command_line.junit_xml_path, opened.error());
      return EXIT_SOME_FAILED;
    }
    junit_file.emplace(std::move(*opened));
  }

  const std::unique_ptr<Reporter> reporter = make_reporter(command_line.format, context);
  const RunSettings settings{
      .test_threads = command_line.test_threads,
      .slow_notice_after = context.slow_notice_after,
      .limits = {.time_limit = command_line.time_limit, .kill_grace = command_line.kill_grace},
      .capture_runner_output = command_line.capture_runner_output,
  };
  // A report on stdout must stay whole: runners' stdout then goes to stderr.
  const bool report_owns_stdout =
      command_line.format == OutputFormat::Json || command_line.format == OutputFormat::Junit;
  const RunnerOutputRoute route({.capture = command_line.capture_runner_output, .stdout_to_stderr = report_owns_stdout},
                                context.out, context.err);
  const SuiteReport report = run_suite(registry, selection, settings, *reporter);
  int status = report.failed() ? EXIT_SOME_FAILED : EXIT_ALL_PASSED;

  if (junit_file) {
    if (const int error = junit_file->commit(junit_document(report)); error != 0) {
      report_junit_file_error(context, *command_line.junit_xml_path, error);
      status = EXIT_SOME_FAILED;
    }
  }
  return status;
}

int run_harness(std::span<const ScenarioEntry> registry, int argc, const char* const* argv,
                std::string_view help_epilogue, std::string_view version_text) {
  // First, before anything is opened: a file opened while stdout is closed
  // would become stdout and receive the report.
  if (const int error = zelk_text::open_closed_standard_streams(); error != 0) {
    std::fprintf(stderr, "error: cannot open /dev/null for a closed standard stream: %s\n", std::strerror(error));
    return EXIT_SOME_FAILED;
  }
  HarnessContext context;
  context.help_epilogue = help_epilogue;
  context.version_text = version_text;
  std::string program;
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    program = base_name(argv[0]);
    if (!is_printable(program)) program = zelk_text::quoted(program);
    context.program = program;
  }
  const auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  context.environment.test_threads_variable = variable("ZELK_TEST_THREADS");
  context.environment.timeout_variable = variable("ZELK_TEST_TIMEOUT");
  context.environment.capture_variable = variable("ZELK_TEST_CAPTURE_RUNNER_OUTPUT");
  context.environment.online_processors = online_processors();
  context.environment.test_total_shards = variable("TEST_TOTAL_SHARDS");
  context.environment.test_shard_index = variable("TEST_SHARD_INDEX");
  context.environment.gtest_total_shards = variable("GTEST_TOTAL_SHARDS");
  context.environment.gtest_shard_index = variable("GTEST_SHARD_INDEX");
  context.environment.shard_status_file = variable("TEST_SHARD_STATUS_FILE");
  context.environment.xml_output_file = variable("XML_OUTPUT_FILE");
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + std::max(argc, 0));

  CheckedOutput out(stdout);
  context.out = out.file();
  install_interrupt_handlers();
  const int status = drive_harness(registry, args, context);
  const int write_error = out.finish();
  if (write_error != 0) {
    write_and_flush(stderr, fmt::format("error: writing the report: {}\n", std::strerror(write_error)));
  }
  // The reports are written: end the way the interrupt asked, so that a shell
  // or a CI system sees the real cause.
  if (const int signal = interrupting_signal(); signal != 0) {
    end_by_signal(signal);
    return 128 + signal;
  }
  if (write_error != 0) {
    return EXIT_SOME_FAILED;
  }
  return status;
}

}  // namespace zelk_harness
