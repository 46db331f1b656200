/*
 * Holds the option tables of diff, trace and heatmap, and turns command-line words into Arguments
 * or an error text. A table row carries an option's name, help and apply function, so parsing, the
 * usage lines and the help text all draw on the same rows. run_zelk_profile() first calls
 * asks_for_help_or_version() on all the words, then finds the command and gives parse_arguments()
 * the words after its name. Nothing here opens a file: names are only stored for the command to
 * use.
 */
#include "tool_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zelk/text/quoted.h"
#include "zelk/text/values.h"

namespace zelk_package {
namespace {

using zelk_options::Problem;

// Shared by the -o of trace and heatmap. The text is kept as given, "-" included, which
// write_output() later takes as standard output.
Problem set_output(Arguments& arguments, std::string_view text) {
  arguments.output = std::string(text);
  return std::nullopt;
}

// Each apply stores its value in Arguments and returns nothing, or returns the problem and leaves
// its field as it was. The lambdas capture nothing, which lets the tables be constexpr.
constexpr ToolOption DIFF_OPTIONS[] = {
    {.name = "--top",
     .value = "K",
     .help = "name the K tiles whose busy cycles have changed the most (default 10)",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       // At most one line per tile, and a profile numbers its tiles in 32 bits.
       const auto count = zelk_text::parse_whole_number(text, 0, UINT32_MAX);
       if (!count) return count.error();
       arguments.diff.top_tiles = *count;
       return std::nullopt;
     }},
    {.name = "--format",
     .value = "text|json",
     .help = "the comparison as text (default) or as one JSON document",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       if (text != "text" && text != "json") return "expected text or json";
       // Only the two accepted words get this far, so one comparison decides between them.
       arguments.diff.json = text == "json";
       return std::nullopt;
     }},
    {.name = "--max-increase",
     .value = "PERCENT",
     .help = "a kind whose cycles grew by more than PERCENT percent fails (default 1)",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       const auto percent = zelk_text::parse_percent(text);
       if (!percent) return percent.error();
       arguments.diff.max_increase_percent = *percent;
       return std::nullopt;
     }},
};

constexpr ToolOption TRACE_OPTIONS[] = {
    {.name = "-o", .value = "OUT.json", .help = "where the trace goes", .apply = set_output, .required = true},
    {.name = "--time",
     .value = "cycles|real",
     .help = "cycles (default): one cycle is one trace microsecond, so a viewer's us are cycles and its ms thousands "
             "of cycles; real: microseconds of the card's clock",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       if (text != "cycles" && text != "real") return "expected cycles or real";
       arguments.trace.time_base = text == "real" ? TraceTimeBase::Real : TraceTimeBase::Cycles;
       return std::nullopt;
     }},
    {.name = "--format",
     .value = "chrome|speedscope",
     .help = "chrome (default): the trace-event format; speedscope: speedscope's own format, one frame per kind and "
             "operation, so that its views total them",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       if (text != "chrome" && text != "speedscope") return "expected chrome or speedscope";
       arguments.trace.format = text == "speedscope" ? TraceFormat::Speedscope : TraceFormat::Chrome;
       return std::nullopt;
     }},
    {.name = "--tiles",
     .value = "LIST",
     .help = "only these physical tiles, e.g. 0-63,100",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       auto cut = parse_tile_list(text);
       if (!cut) return cut.error();
       // Only the tiles are taken from the parsed cut, so a --cycles given earlier stays in force;
       // --cycles likewise leaves the tiles alone.
       arguments.trace.cut.tiles = std::move(cut->tiles);
       return std::nullopt;
     }},
    {.name = "--cycles",
     .value = "FROM:TO",
     .help = "only the samples with a cycle in [FROM, TO); either end may be left out",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       const auto cut = parse_cycle_window(text);
       if (!cut) return cut.error();
       arguments.trace.cut.cycles = cut->cycles;
       return std::nullopt;
     }},
};

constexpr ToolOption HEATMAP_OPTIONS[] = {
    {.name = "-o", .value = "OUT.svg", .help = "where the picture goes", .apply = set_output, .required = true},
    {.name = "--kind",
     .value = "exchange|compute|synchronization|idle|busy",
     .help = "the cycles that colour a tile (default: busy, every kind but idle)",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       const auto kind = parse_heatmap_kind(text);
       // The parser gives no reason of its own, so the accepted words are repeated here and must
       // follow parse_heatmap_kind().
       if (!kind) return "expected exchange, compute, synchronization, idle or busy";
       arguments.kind = *kind;
       return std::nullopt;
     }},
    {.name = "--base",
     .value = "BASE",
     .help = "colour each tile by the change of its cycles from BASE (blue fewer, red more)",
     .apply = [](Arguments& arguments, std::string_view text) -> Problem {
       arguments.base = std::string(text);
       return std::nullopt;
     }},
};

constexpr std::string_view PROGRAM = "zelk-profile";
// A usage line longer than this goes on below, under the command's first argument.
constexpr std::size_t USAGE_WIDTH = 100;

// Fills each command's line with its options until the next would pass USAGE_WIDTH, then goes on
// below. Optional ones are shown in brackets.
std::string usage_lines(std::span<const Command> commands) {
  std::string text;
  for (const Command& command : commands) {
    const std::string head = fmt::format("{} {} ", PROGRAM, command.name);
    // The 7 is the width of "usage: ". For trace, "zelk-profile trace " adds 19, so continuation
    // lines start after 26 spaces.
    const std::string indent(7 + head.size(), ' ');
    // `text` is empty only for the first command, so "usage: " appears once and later commands get
    // spaces of the same width.
    std::string line = fmt::format("{}{}{}", text.empty() ? "usage: " : "       ", head, command.files);
    for (const ToolOption& option : command.options) {
      const std::string word = option.required ? fmt::format("{} {}", option.name, option.value)
                                               : fmt::format("[{} {}]", option.name, option.value);
      // The 1 is the space before the word: an 80-character line takes a 19-character word,
      // reaching exactly 100, but not one of 20. A word is never split, even if it is too long by
      // itself.
      if (line.size() + 1 + word.size() > USAGE_WIDTH) {
        text += line + "\n";
        line = indent + word;
      } else {
        line += " " + word;
      }
    }
    text += line + "\n";
  }
  return text + fmt::format("       {} --help\n       {} --version\n", PROGRAM, PROGRAM);
}

// The exit statuses are written out here, so they must be kept in step with EXIT_OK, EXIT_FAILED
// and EXIT_USAGE.
constexpr std::string_view EPILOGUE =
    "OUT is written whole or not at all: a temporary file beside it (beside the\n"
    "target, for a symbolic link) is renamed over it when complete. A character\n"
    "device, or a FIFO that a process reads, is written in place, and -o -\n"
    "writes to standard output.\n"
    "OUT cannot be FILE or BASE itself. Use -- before a FILE that starts with '-'.\n"
    "\n"
    "An unreadable profile is told as \"error: FILE: <what>: <detail>\". Memory\n"
    "limits (a memory cgroup, ulimit -v) are checked before a profile is read\n"
    "and before OUT is opened.\n"
    "\n"
    "Exit status: 0 done, 1 unreadable profile, failed check, cycle budget\n"
    "exceeded or unwritable output, 2 bad usage.\n";

// The pointer leads into the caller's table, so it is valid as long as that table is; null means
// no such option.
const ToolOption* find_option(std::span<const ToolOption> options, std::string_view name) {
  const auto row = std::ranges::find(options, name, &ToolOption::name);
  return row == options.end() ? nullptr : &*row;
}

}  // namespace

// The tables are constexpr and so exist before any dynamic initialization, which lets COMMANDS
// call these functions while it is being built itself.
std::span<const ToolOption> diff_option_table() { return DIFF_OPTIONS; }
std::span<const ToolOption> trace_option_table() { return TRACE_OPTIONS; }
std::span<const ToolOption> heatmap_option_table() { return HEATMAP_OPTIONS; }

std::string usage_text(std::span<const Command> commands) {
  std::string text = usage_lines(commands) + "\nLooks into a cycle profile written by the blocked GEMM runner.\n";
  // Names are padded to 7, the length of "summary" and "heatmap". With two spaces on either side
  // the help starts in column 11, and the continuation lines inside the help texts are indented by
  // 11 to match; a longer command name would need both changed.
  for (const Command& command : commands) text += fmt::format("  {:<7}  {}\n", command.name, command.help);
  for (const Command& command : commands) {
    if (command.options.empty()) continue;
    text += fmt::format("\nOptions of {}:\n{}", command.name, zelk_options::options_help(command.options));
  }
  return text + "\n" + std::string(EPILOGUE);
}

// Looks through the words before any command is known, so that help works even beside a mistake
// elsewhere on the line. The first request found wins.
std::optional<Request> asks_for_help_or_version(std::span<const Command> commands, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Words after "--" are file names, so a profile called "--help" can still be read.
    if (args[i] == "--") return std::nullopt;
    if (args[i] == "--help" || args[i] == "-h") return Request::Help;
    if (args[i] == "--version") return Request::Version;
    // The value of an option, whichever command takes it, is no request.
    for (const Command& command : commands) {
      if (const ToolOption* option = find_option(command.options, args[i]); option && !option->value.empty()) {
        // Steps over the value, so in "trace FILE -o --help" the last word is an output name.
        ++i;
        // trace and heatmap both have -o. Without this break the value would be looked up as an
        // option too, and with -o as the last word args[i] would be read past the end.
        break;
      }
    }
  }
  return std::nullopt;
}

// `args` starts after the command's name. The other commands are needed only to explain an option
// that belongs to one of them.
std::expected<Arguments, std::string> parse_arguments(const Command& command, std::span<const Command> commands,
                                                      std::span<const std::string> args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  Arguments arguments;
  // The file callback accepts any number of names and copies them, so the result does not depend
  // on `views`; the number is checked once parsing has succeeded.
  const auto parsed = zelk_options::parse<Arguments>(
      command.options, std::span<const std::string_view>(views),
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, arguments,
      [](Arguments& target, std::string_view file) -> Problem {
        target.files.emplace_back(file);
        return std::nullopt;
      });
  if (!parsed) {
    const std::string& unknown = parsed.error().unknown_option;
    if (!unknown.empty()) {
      // An option known to another command gets a clearer message: "summary --top 5" is told that
      // 'summary' takes no --top. One that no command has keeps the parser's message.
      for (const Command& other : commands) {
        if (find_option(other.options, unknown) != nullptr) {
          return std::unexpected(fmt::format("'{}' takes no {}", command.name, unknown));
        }
      }
    }
    return std::unexpected(parsed.error().message);
  }
  // The number of files is read off the help text, one more than its spaces: "FILE" needs 1, "BASE
  // NEW" needs 2. Changing that text changes what is accepted.
  const std::size_t files = static_cast<std::size_t>(std::ranges::count(command.files, ' ')) + 1;
  if (arguments.files.size() < files) {
    return std::unexpected(fmt::format("'{}' needs {}", command.name, files == 1 ? "a FILE" : "BASE and NEW"));
  }
  if (arguments.files.size() > files) {
    // Index `files` is the first name too many: with one file wanted, "check a b" complains about
    // b.
    return std::unexpected("unexpected argument " + zelk_text::quoted_argument(arguments.files[files]));
  }
  return arguments;
}

}  // namespace zelk_package
