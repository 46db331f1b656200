#include "tool_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "summary.h"
#include "zelk/files/atomic_file.h"
#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/heatmap_svg.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/trace_export.h"
#include "zelk/text/edit_distance.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

constexpr std::string_view USAGE =
    "usage: zelk-profile summary FILE\n"
    "       zelk-profile check FILE\n"
    "       zelk-profile trace FILE -o OUT.json\n"
    "       zelk-profile heatmap FILE -o OUT.svg [--kind exchange|compute|synchronization|idle|busy]\n"
    "       zelk-profile --help\n"
    "\n"
    "Looks into a cycle profile written by the blocked GEMM runner.\n"
    "  summary  print the clock, the tile and sample counts and, per step kind,\n"
    "           the samples and their cycles (end - start; an end below its start\n"
    "           counts as one wrap of the 32-bit counter and is shown as wrapped)\n"
    "  check    apply the GEMM scenario's seven checks: print \"ok\", or the first\n"
    "           failed check's message and exit with 1\n"
    "  trace    write a trace-event file, one track per tile; open it in the\n"
    "           Perfetto UI, Chromium's DevTools Performance panel or speedscope\n"
    "  heatmap  write an SVG picture of the card, each tile coloured by its\n"
    "           cycles of one kind (default: busy, every kind but idle)\n"
    "OUT is written whole or not at all: a temporary file beside it (beside the\n"
    "target, for a symbolic link) is renamed over it when complete. A character\n"
    "device or FIFO is written in place, and -o - writes to standard output.\n"
    "OUT cannot be FILE itself. Use -- before a FILE that starts with '-'.\n"
    "\n"
    "Exit status: 0 done, 1 unreadable profile, failed check or unwritable output,\n"
    "2 bad usage.\n";

struct Arguments {
  std::vector<std::string> files;
  std::optional<std::string> output;  // -o
  std::optional<std::string> kind;    // --kind
};

// What each command accepts besides its FILE.
struct Command {
  std::string_view name;
  bool takes_output;
  bool takes_kind;
  int (*run)(const Arguments& arguments, std::ostream& out, std::ostream& err);
};

int usage_error(std::ostream& err, std::string_view problem) {
  err << "error: " << problem << "\n\n" << USAGE;
  return EXIT_USAGE;
}

std::expected<Arguments, std::string> parse_arguments(std::span<const std::string> args) {
  Arguments parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      parsed.files.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "-o" || arg == "--kind") {
      if (i + 1 == args.size()) {
        return std::unexpected("'" + arg + "' needs a value");
      }
      std::optional<std::string>& value = arg == "-o" ? parsed.output : parsed.kind;
      if (value) {
        return std::unexpected("'" + arg + "' given twice");
      }
      value = args[++i];
    } else {
      return std::unexpected("unknown option '" + arg + "'");
    }
  }
  return parsed;
}

// --help or -h where an option can stand: before any "--" and not as the value of an option.
bool asks_for_help(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      return false;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      return true;
    }
    if (args[i] == "-o" || args[i] == "--kind") {
      ++i;
    }
  }
  return false;
}

// The profile named on the command line, or nothing after telling `err` why not.
std::optional<ProfileReport> read_profile_file(const std::filesystem::path& file, std::ostream& err) {
  auto stream = open_profile_file(file);
  if (!stream) {
    err << "error: cannot open profile '" << file.native() << "': " << stream.error().diagnostic() << "\n";
    return std::nullopt;
  }
  auto report = ProfileReport::read(std::move(*stream));
  if (!report) {
    err << "error: " << report.error().diagnostic() << "\n";
    return std::nullopt;
  }
  return std::move(*report);
}

// Writes the -o output with `write`, or tells `err` why it could not.
bool write_output(const Arguments& arguments, const std::function<void(std::ostream&)>& write, std::ostream& err) {
  const std::string& output = *arguments.output;
  const std::string& input = arguments.files[0];
  const auto written = zelk_files::write_output(output, write, {.inputs = {input}, .dash_is_standard_output = true});
  if (written) {
    return true;
  }
  const zelk_files::WriteError& error = written.error();
  err << "error: cannot write " << (output == "-" ? std::string("to standard output") : "'" + output + "'") << ": ";
  if (error.step == zelk_files::WriteStep::SameAsInput) {
    err << "it is the input profile '" << input << "'\n";
  } else {
    err << zelk_text::system_error_text({error.error_number, std::system_category()}) << "\n";
  }
  return false;
}

// "0, 1, 2 and 5 more": enough numbers to find the problem, not a flood.
std::string some_numbers(const std::vector<std::uint32_t>& numbers) {
  constexpr std::size_t SHOWN = 10;
  std::string text;
  for (std::size_t i = 0; i < std::min(numbers.size(), SHOWN); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(numbers[i]);
  }
  if (numbers.size() > SHOWN) {
    text += fmt::format(" and {} more", numbers.size() - SHOWN);
  }
  return text;
}

int run_summary(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  const auto report = read_profile_file(arguments.files[0], err);
  if (!report) {
    return EXIT_FAILED;
  }
  out << format_summary(summarize(*report));
  return EXIT_OK;
}

int run_check(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  const auto report = read_profile_file(arguments.files[0], err);
  if (!report) {
    return EXIT_FAILED;
  }
  if (const auto failed = first_failed_gemm_profile_check(*report)) {
    out << *failed << "\n";
    return EXIT_FAILED;
  }
  out << "ok\n";
  return EXIT_OK;
}

int run_trace(const Arguments& arguments, std::ostream&, std::ostream& err) {
  const auto report = read_profile_file(arguments.files[0], err);
  if (!report) {
    return EXIT_FAILED;
  }
  TraceExportStats stats;
  if (!write_output(
          arguments, [&](std::ostream& file) { stats = write_chrome_trace(*report, file); }, err)) {
    return EXIT_FAILED;
  }
  if (stats.anomalies > 0) {
    err << "warning: " << stats.anomalies << " samples flagged as anomalies (see the \"anomaly\" args in the trace)\n";
  }
  return EXIT_OK;
}

int run_heatmap(const Arguments& arguments, std::ostream&, std::ostream& err) {
  const HeatmapKind kind = arguments.kind ? *parse_heatmap_kind(*arguments.kind) : HeatmapKind::Busy;
  const auto report = read_profile_file(arguments.files[0], err);
  if (!report) {
    return EXIT_FAILED;
  }
  HeatmapStats stats;
  if (!write_output(
          arguments, [&](std::ostream& file) { stats = write_heatmap_svg(*report, kind, file); }, err)) {
    return EXIT_FAILED;
  }
  if (!stats.missing_tiles.empty()) {
    err << "warning: " << stats.missing_tiles.size()
        << " tiles have no entry in the profile and are drawn hatched: " << some_numbers(stats.missing_tiles) << "\n";
  }
  if (!stats.off_card_tiles.empty()) {
    err << "warning: " << stats.off_card_tiles.size()
        << " physical tile numbers lie beyond the card and are not drawn: " << some_numbers(stats.off_card_tiles)
        << "\n";
  }
  return EXIT_OK;
}

constexpr Command COMMANDS[] = {
    {"summary", false, false, run_summary},
    {"check", false, false, run_check},
    {"trace", true, false, run_trace},
    {"heatmap", true, true, run_heatmap},
};

std::string unknown_command(std::string_view name) {
  std::string problem = "unknown command '" + std::string(name) + "'";
  for (const Command& command : COMMANDS) {
    if (zelk_text::edit_distance(name, command.name) <= 2) {
      problem += ", did you mean '" + std::string(command.name) + "'?";
      break;
    }
  }
  return problem;
}

// Why `arguments` do not suit `command`, if they do not.
std::optional<std::string> misuse(const Command& command, const Arguments& arguments) {
  const std::string name(command.name);
  if (arguments.files.empty()) {
    return "'" + name + "' needs a FILE";
  }
  if (arguments.files.size() > 1) {
    return "unexpected argument '" + arguments.files[1] + "'";
  }
  if (arguments.output && !command.takes_output) {
    return "'" + name + "' takes no -o";
  }
  if (!arguments.output && command.takes_output) {
    return "'" + name + "' needs -o OUT";
  }
  if (arguments.kind && !command.takes_kind) {
    return "'" + name + "' takes no --kind";
  }
  if (arguments.kind && !parse_heatmap_kind(*arguments.kind)) {
    return "unknown kind '" + *arguments.kind + "' (expected exchange, compute, synchronization, idle or busy)";
  }
  return std::nullopt;
}

}  // namespace

int run_zelk_profile(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (asks_for_help(args)) {
    out << USAGE;
    return EXIT_OK;
  }
  if (args.empty()) {
    return usage_error(err, "missing command");
  }
  const auto command = std::ranges::find(COMMANDS, std::string_view(args[0]), &Command::name);
  if (command == std::end(COMMANDS)) {
    return usage_error(err, unknown_command(args[0]));
  }
  const auto arguments = parse_arguments(args.subspan(1));
  if (!arguments) {
    return usage_error(err, arguments.error());
  }
  if (const auto problem = misuse(*command, *arguments)) {
    return usage_error(err, *problem);
  }
  return command->run(*arguments, out, err);
}

}  // namespace zelk_package
