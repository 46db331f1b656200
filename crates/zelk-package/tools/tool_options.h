// zelk-profile's command line: each subcommand with its table of options
// (zelk/options/option_table.h), from which parsing, the values' checks and
// --help all come. Adding an option is a row in its command's table and the
// code that uses the value.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profile_diff_text.h"
#include "zelk/options/option_table.h"
#include "zelk/package/heatmap_svg.h"
#include "zelk/package/trace_export.h"

namespace zelk_package {

// A command line, parsed: every value checked and in the type it is used in.
struct Arguments {
  std::vector<std::string> files;
  std::optional<std::string> output;  // -o
  std::optional<std::string> base;    // heatmap --base
  HeatmapKind kind = HeatmapKind::Busy;
  DiffOptions diff;
  TraceOptions trace;
};

using ToolOption = zelk_options::Option<Arguments>;

struct Command {
  std::string_view name;
  std::string_view files;  // "FILE", or "BASE NEW" for a comparison
  // What it does: the help's paragraph, its lines after the first indented
  // to the text's column.
  std::string_view help;
  std::span<const ToolOption> options;
  int (*run)(const Arguments& arguments, std::ostream& out, std::ostream& err);
};

// The options of the commands that take any.
std::span<const ToolOption> diff_option_table();
std::span<const ToolOption> trace_option_table();
std::span<const ToolOption> heatmap_option_table();

// --help: the usage lines, the commands, each command's options and what
// holds for all of them.
std::string usage_text(std::span<const Command> commands);

enum class Request { Help, Version };

// --help, -h or --version where an option can stand: before any "--" and not
// as the value of an option. The first of them counts.
std::optional<Request> asks_for_help_or_version(std::span<const Command> commands, std::span<const std::string> args);

// The arguments after the command's name, or the usage error (without
// "error: "). An option that another command takes is named as such.
std::expected<Arguments, std::string> parse_arguments(const Command& command, std::span<const Command> commands,
                                                      std::span<const std::string> args);

}  // namespace zelk_package
