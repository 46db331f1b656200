#include "tool_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "profile_diff_text.h"
#include "report_budget.h"
#include "tool_options.h"
#include "zelk/files/atomic_file.h"
#include "zelk/package/error_text.h"
#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/heatmap_svg.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_comparison.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/profile_summary.h"
#include "zelk/package/trace_export.h"
#include "zelk/text/edit_distance.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

// Every text from the command line or a file name is shown through these:
// as it is (in single quotes for a value) when printable, escaped otherwise.
using zelk_text::quoted_argument;
using zelk_text::shown;

// "error: FILE: <what>: <detail>" (error_text.h).
void report_read_error(const std::filesystem::path& file, const std::string& text, std::ostream& err) {
  err << "error: " << shown(file.native()) << ": " << text << "\n";
}

// Memory runs out: the reader reports it as its own error, and this reports it
// the same way when it runs out around the reader (opening the file, the
// memory a view keeps of the profile), or as a failed write of the view's
// results. Every allocation of a view happens in one of these, so that a
// memory limit ends each view with an error rather than std::terminate.

// The profile named on the command line, opened, or nothing after telling
// `err` why not.
std::unique_ptr<InputStream> open_profile(const std::filesystem::path& file, std::ostream& err) {
  auto stream = open_profile_file(file);
  if (!stream) {
    report_read_error(file, error_text(stream.error()), err);
    return nullptr;
  }
  return std::move(*stream);
}

// The profile's message, read whole but not yet decoded, or nothing after
// telling `err` why not.
std::optional<ProfileMessage> read_profile_message(const std::filesystem::path& file, std::ostream& err) {
  try {
    auto stream = open_profile(file, err);
    if (!stream) {
      return std::nullopt;
    }
    auto message = ProfileMessage::read(std::move(stream));
    if (!message) {
      report_read_error(file, error_text(message.error()), err);
      return std::nullopt;
    }
    return std::move(*message);
  } catch (const std::bad_alloc&) {
    report_read_error(file, error_text(out_of_memory_error()), err);
    return std::nullopt;
  }
}

// The profile decoded into `sink` (which takes its memory as it is read, in
// ProfileSink::start() and later); false after telling `err` why not.
bool read_profile_file_into(const std::filesystem::path& file, ProfileSink& sink, std::ostream& err) {
  const auto message = read_profile_message(file, err);
  if (!message) {
    return false;
  }
  const auto decoded = message->decode_into(sink);
  if (!decoded) {
    report_read_error(file, error_text(decoded.error()), err);
  }
  return decoded.has_value();
}

// Writes the results that `text` makes to `out`; false after telling `err`
// that there was no memory to make them, in the words main() uses for
// results that standard output did not take.
bool print_results(std::ostream& out, std::ostream& err, const std::function<std::string()>& text) {
  try {
    out << text();
    return true;
  } catch (const std::bad_alloc&) {
    err << "error: cannot write standard output: " << zelk_text::system_error_text({ENOMEM, std::system_category()})
        << "\n";
    return false;
  }
}

// What writing an output takes beyond what the view already holds: the
// stream's and the writer's buffers, and the page cache of the output's
// pages until they are written back. Taking more than a memory cgroup allows
// ends the process by the kernel's OOM killer, which would leave the
// temporary file behind; so it is checked before the output is opened, as
// the reader checks a message before it takes it in.
constexpr std::uint64_t OUTPUT_SPARE_BYTES = 1 << 20;

// "error: cannot write 'OUT': <why>" without its line feed.
std::string write_error_text(const Arguments& arguments, std::string_view why) {
  const std::string& output = *arguments.output;
  return fmt::format("error: cannot write {}: {}",
                     output == "-" ? std::string("to standard output") : quoted_argument(output), why);
}

// Writes the -o output with `write`; OUT may be none of the profiles read,
// --base included. The error is the line that tells why it could not be
// written.
std::expected<void, std::string> write_output(const Arguments& arguments,
                                              const std::function<void(std::ostream&)>& write) {
  try {
    if (const MemoryHeadroom headroom = memory_headroom(); headroom.bytes < OUTPUT_SPARE_BYTES) {
      return std::unexpected(write_error_text(
          arguments, fmt::format("writing it needs {} bytes of memory to spare, more than the {} bytes left under {}",
                                 OUTPUT_SPARE_BYTES, headroom.bytes, headroom.limit)));
    }
    std::vector<zelk_files::GuardedFile> inputs;
    for (const std::string& input : arguments.files)
      inputs.push_back({input, "the input profile " + quoted_argument(input)});
    if (arguments.base) inputs.push_back({*arguments.base, "the input profile " + quoted_argument(*arguments.base)});
    const auto written =
        zelk_files::write_output(*arguments.output, write, {.guarded = inputs, .dash_is_standard_output = true});
    if (written) return {};
    return std::unexpected(write_error_text(arguments, written.error().system_reason()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(write_error_text(arguments, zelk_text::system_error_text({ENOMEM, std::system_category()})));
  }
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
  SummarySink summary;
  if (!read_profile_file_into(arguments.files[0], summary, err)) {
    return EXIT_FAILED;
  }
  return print_results(out, err, [&] { return format_summary(summary.summary()); }) ? EXIT_OK : EXIT_FAILED;
}

int run_check(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  GemmProfileCheckSink checks;
  if (!read_profile_file_into(arguments.files[0], checks, err)) {
    return EXIT_FAILED;
  }
  bool passed = false;
  const bool printed = print_results(out, err, [&] {
    const auto failed = checks.first_failed();
    passed = !failed;
    return failed ? *failed + "\n" : "ok\n";
  });
  return printed && passed ? EXIT_OK : EXIT_FAILED;
}

// Decodes nothing it keeps: whether a profile reads at all.
class CheckOnlySink final : public ProfileSink {
 public:
  void sample(const SampleView&) override {}
};

// The trace is written while the profile is decoded, so that no sample is held
// in memory: the message is read whole first (a profile that cannot be read
// touches no output), then decoded into the output. A profile that fails
// while decoded leaves the output as an unreadable profile always has: a file
// stays as it was; a device, FIFO or standard output, written in place, may
// have received the trace's first part.
int run_trace(const Arguments& arguments, std::ostream&, std::ostream& err) {
  const auto message = read_profile_message(arguments.files[0], err);
  if (!message) {
    return EXIT_FAILED;
  }
  bool decoded = false;
  std::expected<void, PackageError> decoding;
  TraceExportStats stats;
  const TraceOptions& options = arguments.trace;
  const auto written = write_output(arguments, [&](std::ostream& file) {
    const auto trace = make_trace_sink(file, options);
    decoding = message->decode_into(*trace);
    decoded = true;
    stats = trace->stats();
    if (!decoding) {
      file.setstate(std::ios::badbit);  // the output is not renamed into place
    }
  });
  // The profile's own error comes first, as it would had it been decoded before
  // the output was opened.
  if (!decoded && !written) {
    CheckOnlySink check;
    decoding = message->decode_into(check);
  }
  if (!decoding) {
    report_read_error(arguments.files[0], error_text(decoding.error()), err);
    return EXIT_FAILED;
  }
  if (!written) {
    err << written.error() << "\n";
    return EXIT_FAILED;
  }
  if (stats.anomalies > 0) {
    err << "warning: " << stats.anomalies << " samples flagged as anomalies (see the \"anomaly\" args in the trace)\n";
  }
  if (stats.events == 0 && (options.cut.tiles || options.cut.cycles)) {
    err << "warning: no sample lies in the cut; the trace holds none\n";
  }
  if (const auto warning = oversize_warning(stats, options, options.cut.tiles.has_value())) {
    err << "warning: " << *warning << "\n";
  }
  return EXIT_OK;
}

int run_heatmap(const Arguments& arguments, std::ostream&, std::ostream& err) {
  const HeatmapKind kind = arguments.kind;
  // The base first, as diff reads it: one message in memory at a time.
  std::optional<HeatmapSink> base;
  if (arguments.base) {
    if (!read_profile_file_into(*arguments.base, base.emplace(), err)) {
      return EXIT_FAILED;
    }
  }
  HeatmapSink card;
  if (!read_profile_file_into(arguments.files[0], card, err)) {
    return EXIT_FAILED;
  }
  HeatmapStats stats;
  const auto written = write_output(arguments, [&](std::ostream& file) {
    stats = base ? card.write_change_svg(*base, kind, file) : card.write_svg(kind, file);
  });
  if (!written) {
    err << written.error() << "\n";
    return EXIT_FAILED;
  }
  if (!stats.missing_tiles.empty()) {
    err << "warning: " << stats.missing_tiles.size() << " tiles have no entry in the profile"
        << (base ? " or the base" : "") << " and are drawn hatched: " << some_numbers(stats.missing_tiles) << "\n";
  }
  if (!stats.off_card_tiles.empty()) {
    err << "warning: " << stats.off_card_tiles.size()
        << " physical tile numbers lie beyond the card and are not drawn: " << some_numbers(stats.off_card_tiles)
        << "\n";
  }
  return EXIT_OK;
}

// The comparison of BASE and NEW, both read through sinks one after the other
// (the larger message is the most held at once). Exit 1 when a kind grew
// beyond the limit, with the kinds named on the last line of the text and in
// the json.
int run_diff(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  const DiffOptions& options = arguments.diff;
  ProfileTotalsSink base;
  if (!read_profile_file_into(arguments.files[0], base, err)) {
    return EXIT_FAILED;
  }
  ProfileTotalsSink profile;
  if (!read_profile_file_into(arguments.files[1], profile, err)) {
    return EXIT_FAILED;
  }
  bool within_budget = false;
  const bool printed = print_results(out, err, [&] {
    const ProfileComparison comparison =
        compare_profiles(base.totals(), profile.totals(), options.max_increase_percent, options.top_tiles);
    within_budget = comparison.within_budget();
    return options.json ? diff_json(comparison, arguments.files[0], arguments.files[1])
                        : diff_text(comparison, arguments.files[0], arguments.files[1]);
  });
  return printed && within_budget ? EXIT_OK : EXIT_FAILED;
}

// In the order --help lists them.
const Command COMMANDS[] = {
    {.name = "summary",
     .files = "FILE",
     .help = "print the clock, the tile and sample counts and, per step kind,\n"
             "           the samples and their cycles (end - start; an end below its start\n"
             "           counts as one wrap of the 32-bit counter and is shown as wrapped)",
     .options = {},
     .run = run_summary},
    {.name = "check",
     .files = "FILE",
     .help = "apply the GEMM scenario's seven checks: print \"ok\", or the first\n"
             "           failed check's message and exit with 1",
     .options = {},
     .run = run_check},
    {.name = "diff",
     .files = "BASE NEW",
     .help = "compare NEW with BASE: samples and cycles per step kind, the\n"
             "           tiles whose busy cycles changed most, tiles in one profile only,\n"
             "           and a changed clock or tile count; as text or as one JSON\n"
             "           document. A kind whose cycles grew by more than --max-increase\n"
             "           percent fails, and so do tiles only in BASE and a changed tile\n"
             "           count: what failed is named and the exit status is 1",
     .options = diff_option_table(),
     .run = run_diff},
    {.name = "trace",
     .files = "FILE",
     .help = "write a trace-event file, one track per tile; open it in the\n"
             "           Perfetto UI, Chromium's DevTools Performance panel or speedscope.\n"
             "           A trace above 512 MiB, which the Performance panel cannot open,\n"
             "           is still written, with a warning naming a --tiles cut that fits.",
     .options = trace_option_table(),
     .run = run_trace},
    {.name = "heatmap",
     .files = "FILE",
     .help = "write an SVG picture of the card, each tile coloured by its\n"
             "           cycles of one kind, or by their change from BASE",
     .options = heatmap_option_table(),
     .run = run_heatmap},
};

int usage_error(std::ostream& err, std::string_view problem) {
  err << "error: " << problem << "\n\n" << usage_text(COMMANDS);
  return EXIT_USAGE;
}

std::string unknown_command(std::string_view name) {
  std::string problem = "unknown command " + quoted_argument(name);
  for (const Command& command : COMMANDS) {
    if (zelk_text::edit_distance(name, command.name) <= 2) {
      problem += ", did you mean '" + std::string(command.name) + "'?";
      break;
    }
  }
  return problem;
}

}  // namespace

bool has_memory_to_run(std::ostream& err) {
  // Far more than the runtime's reserve (about 70 KiB) and the output's
  // buffer, far less than any profile's reading needs.
  constexpr std::uint64_t LEAST_HEADROOM_BYTES = 512 << 10;
  if (address_space_headroom() >= LEAST_HEADROOM_BYTES) return true;
  // zelk_text::system_error_text's words, put together without allocating.
  err << "error: " << std::strerror(ENOMEM) << " (os error " << ENOMEM << ")\n";
  return false;
}

int run_zelk_profile(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                     std::string_view version_text) {
  if (const auto request = asks_for_help_or_version(COMMANDS, args)) {
    out << (*request == Request::Help ? usage_text(COMMANDS) : std::string(version_text));
    return EXIT_OK;
  }
  if (args.empty()) {
    return usage_error(err, "missing command");
  }
  const auto command = std::ranges::find(COMMANDS, std::string_view(args[0]), &Command::name);
  if (command == std::end(COMMANDS)) {
    return usage_error(err, unknown_command(args[0]));
  }
  const auto arguments = parse_arguments(*command, COMMANDS, args.subspan(1));
  if (!arguments) {
    return usage_error(err, arguments.error());
  }
  return command->run(*arguments, out, err);
}

}  // namespace zelk_package
