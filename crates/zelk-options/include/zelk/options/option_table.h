// A program's options, each declared once, in one table: its name, the
// value it takes, the environment variable read when it is not given, and
// its help text, which says its default. Parsing, the environment fallback
// and the help (and with it the man page, made from the help) all come from
// the table, so adding an option is a row and the code that uses its value.
//
//   constexpr Option<Settings> OPTIONS[] = {
//       {.name = "--retries", .value = "N", .variable = "ZELK_TEST_RETRIES",
//        .help = "run a failed scenario again, up to N more times (default: ZELK_TEST_RETRIES, else 0)",
//        .apply = [](Settings& s, std::string_view text) -> Problem { ... }},
//   };
//   auto parsed = parse(OPTIONS, args, lookup, settings, positional);
//
// The command line: `--name VALUE` or `--name=VALUE`; a flag takes no
// value; `--` makes every argument after it positional; `-` alone is
// positional. An option with a value given twice is refused unless it is
// repeatable; a flag may be given again. A required option (-o OUT) is
// refused when neither it nor its variable is given.
// After the arguments, each option that was not given and has a variable
// that is set (and not empty) takes the variable's value. An option that
// ends parsing (--help, --version) stops there: nothing after it is read,
// no variable either.
//
// Every refusal is one UsageError, its message without "error: ":
//   unknown option '--foo'
//   option '--format' requires a value
//   option '--list' does not take a value
//   option '--retries' given more than once
//   option '-o' is required
//   invalid --retries value '101': expected a whole number from 0 to 100
//   invalid ZELK_TEST_RETRIES value 'two': expected a whole number from 0 to 100
// Values are shown through zelk_text::quoted_argument, so bytes from the
// command line never reach the terminal raw.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zelk/text/quoted.h"

namespace zelk_options {

// The problem with a value, as zelk/text/values.h words it; nothing when it was taken.
using Problem = std::optional<std::string>;

struct UsageError {
  std::string message;
  // The name, when the problem is an unknown option: a program of
  // subcommands can tell that another of its commands takes it.
  std::string unknown_option = {};
};

template <typename Target>
struct Option {
  std::string_view name = {};      // "--lock-timeout"; empty: a variable alone
  std::string_view value = {};     // what the help calls the value, "SECONDS"; empty: a flag
  std::string_view variable = {};  // read when the option is not given; empty: none
  std::string_view help = {};      // one paragraph, its default included
  // Takes the value into the target ("" for a flag).
  Problem (*apply)(Target& target, std::string_view value) = nullptr;
  bool repeatable = false;
  bool ends_parsing = false;
  std::string_view alias = {};  // "-h"
  bool required = false;        // refused when neither given nor set by its variable
};

// "  --name VALUE         help" for each row with a name, wrapped at 79
// columns with the text from column 24; a name too long for its column puts
// the text on the next line.
std::string help_lines(std::span<const std::string_view> names, std::span<const std::string_view> helps);

template <typename Target>
std::string options_help(std::span<const Option<Target>> options) {
  std::vector<std::string> names;
  std::vector<std::string_view> name_views;
  std::vector<std::string_view> helps;
  for (const Option<Target>& option : options) {
    if (option.name.empty()) continue;
    std::string name(option.name);
    if (!option.alias.empty()) name = fmt::format("{}, {}", option.alias, option.name);
    if (!option.value.empty()) name += fmt::format(" {}", option.value);
    names.push_back(std::move(name));
    helps.push_back(option.help);
  }
  for (const std::string& name : names) name_views.push_back(name);
  return help_lines(name_views, helps);
}

// The variables-only rows, as help_lines() writes them.
template <typename Target>
std::string variables_help(std::span<const Option<Target>> options) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> helps;
  for (const Option<Target>& option : options) {
    if (!option.name.empty()) continue;
    names.push_back(option.variable);
    helps.push_back(option.help);
  }
  return help_lines(names, helps);
}

// Looks a variable up: its value, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// What parsing found besides the values it applied.
struct Parsed {
  const void* ended_by = nullptr;  // the row that ended parsing, if one did
};

template <typename Target>
std::expected<Parsed, UsageError> parse(std::span<const Option<Target>> options, std::span<const std::string_view> args,
                                        const Lookup& lookup, Target& target,
                                        Problem (*positional)(Target&, std::string_view)) {
  const auto refuse = [](std::string message) { return std::unexpected(UsageError{std::move(message)}); };
  const auto apply = [&](const Option<Target>& option, std::string_view source,
                         std::string_view value) -> std::optional<UsageError> {
    if (Problem problem = option.apply(target, value)) {
      return UsageError{fmt::format("invalid {} value {}: {}", source, zelk_text::quoted_argument(value), *problem)};
    }
    return std::nullopt;
  };
  std::vector<bool> given(options.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      for (++i; i < args.size(); ++i) {
        if (Problem problem = positional(target, args[i])) return refuse(std::move(*problem));
      }
      break;
    }
    if (arg.size() < 2 || !arg.starts_with('-')) {
      if (Problem problem = positional(target, arg)) return refuse(std::move(*problem));
      continue;
    }
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, equals);
    std::size_t row = 0;
    while (row < options.size() &&
           (options[row].name.empty() || (options[row].name != name && options[row].alias != name))) {
      ++row;
    }
    if (row == options.size()) {
      return std::unexpected(UsageError{.message = fmt::format("unknown option {}", zelk_text::quoted_argument(name)),
                                        .unknown_option = std::string(name)});
    }
    const Option<Target>& option = options[row];
    std::string_view value;
    if (!option.value.empty()) {
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return refuse(fmt::format("option '{}' requires a value", option.name));
      }
    } else if (equals != std::string_view::npos) {
      return refuse(fmt::format("option '{}' does not take a value", option.name));
    }
    // A flag said twice says the same; a value given twice is a conflict.
    if (given[row] && !option.repeatable && !option.value.empty()) {
      return refuse(fmt::format("option '{}' given more than once", option.name));
    }
    given[row] = true;
    if (auto error = apply(option, option.name, value)) return std::unexpected(std::move(*error));
    if (option.ends_parsing) return Parsed{.ended_by = &option};
  }
  for (std::size_t row = 0; row < options.size(); ++row) {
    const Option<Target>& option = options[row];
    if (given[row] || option.variable.empty()) continue;
    // A variable set but empty counts as unset, as a CI matrix that blanks it means.
    const std::optional<std::string> value = lookup(option.variable);
    if (!value || value->empty()) continue;
    if (auto error = apply(option, option.variable, *value)) return std::unexpected(std::move(*error));
    given[row] = true;
  }
  for (std::size_t row = 0; row < options.size(); ++row) {
    if (options[row].required && !given[row]) {
      return refuse(fmt::format("option '{}' is required", options[row].name));
    }
  }
  return Parsed{};
}

}  // namespace zelk_options
