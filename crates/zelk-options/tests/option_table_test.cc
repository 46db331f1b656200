// The option table's parsing, environment fallback and help, on a small
// table of its own.
#include "zelk/options/option_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/text/values.h"

namespace zelk_options {
namespace {

// The initial values are what an expected string shows for an option that was not applied, such as
// threads=1. Fields change through the callbacks handed to parse.
struct Settings {
  bool help = false;
  bool exact = false;
  std::uint64_t threads = 1;
  std::vector<std::string> skips;
  std::vector<std::string> filters;
};

// The order of the entries is the order in which the help test expects them. The callbacks capture
// nothing, so the settings object passed in is all they can change.
constexpr Option<Settings> OPTIONS[] = {
    {.name = "--help",
     .help = "print this help",
     .apply = [](Settings& s, std::string_view) -> Problem {
       s.help = true;
       return std::nullopt;
     },
     .ends_parsing = true,
     .alias = "-h"},
    {.name = "--exact",
     .help = "a FILTER must equal the whole name",
     .apply = [](Settings& s, std::string_view) -> Problem {
       s.exact = true;
       return std::nullopt;
     }},
    {.name = "--threads",
     .value = "N",
     .variable = "X_THREADS",
     .help = "run up to N at once, a sentence long enough to be wrapped onto a second line of the help (default: "
             "X_THREADS, else 1)",
     .apply = [](Settings& s, std::string_view text) -> Problem {
       // The callback sees the text but not where it came from. The error it returns is the tail
       // of the message, "expected a whole number from 1 to 64", and parse puts the option or
       // variable name in front.
       const auto n = zelk_text::parse_whole_number(text, 1, 64);
       if (!n) return n.error();
       s.threads = *n;
       return std::nullopt;
     }},
    {.name = "--skip",
     .value = "PATTERN",
     .help = "leave out names containing PATTERN",
     .apply = [](Settings& s, std::string_view text) -> Problem {
       // Each use appends, so patterns keep their command-line order. An empty value is kept too:
       // "--skip=" after x and y prints as [x,y,].
       s.skips.emplace_back(text);
       return std::nullopt;
     },
     .repeatable = true},
};

// Flattens either outcome into one string, so a single comparison covers a case. On an error the
// partly filled settings are dropped and the message alone is returned.
std::string parsed(std::vector<std::string_view> args, std::map<std::string, std::string> variables = {}) {
  Settings settings;
  // A name missing from the map gives nullopt, while a variable set to "" comes back as an empty
  // string. Counting that as unset is therefore left to parse. The map is captured by reference,
  // which holds because the lookup is used within this call.
  const Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  };
  const auto result =
      parse<Settings>(OPTIONS, args, lookup, settings, [](Settings& s, std::string_view text) -> Problem {
        // Arguments that are not options land here in order. These include a lone "-" and, after
        // "--", texts that look like options.
        s.filters.emplace_back(text);
        return std::nullopt;
      });
  if (!result) return "error: " + result.error().message;
  // An empty list and a list holding one empty string both print as [], so a case about empty
  // values needs a neighbouring element to be visible.
  return fmt::format("help={} exact={} threads={} skips=[{}] filters=[{}]", settings.help, settings.exact,
                     settings.threads, fmt::join(settings.skips, ","), fmt::join(settings.filters, ","));
}

TEST(OptionTable, ParsesEveryFormAndRefusesWithOneMessageForm) {
  struct Case {
    std::vector<std::string_view> args;
    std::map<std::string, std::string> variables;
    std::string expected;
  };
  // Both spellings of a value count towards the same once-only limit, so "--threads 4 --threads=5"
  // is refused. "--exactly" shows that a known name is not matched as a prefix, and the escape
  // character shows that control characters are escaped in the message.
  const Case cases[] = {
      {{}, {}, "help=false exact=false threads=1 skips=[] filters=[]"},
      {{"a", "--exact", "-", "b"}, {}, "help=false exact=true threads=1 skips=[] filters=[a,-,b]"},
      {{"--threads", "4", "--threads=5"}, {}, "error: option '--threads' given more than once"},
      {{"--threads=4"}, {}, "help=false exact=false threads=4 skips=[] filters=[]"},
      {{"--skip", "x", "--skip=y", "--skip="}, {}, "help=false exact=false threads=1 skips=[x,y,] filters=[]"},
      {{"--", "--exact", "-h"}, {}, "help=false exact=false threads=1 skips=[] filters=[--exact,-h]"},
      {{"--threads"}, {}, "error: option '--threads' requires a value"},
      {{"--exact=yes"}, {}, "error: option '--exact' does not take a value"},
      {{"--exactly"}, {}, "error: unknown option '--exactly'"},
      {{"-x"}, {}, "error: unknown option '-x'"},
      {{"--\x1b[2J"}, {}, "error: unknown option \"--\\u{1b}[2J\""},
      {{"--threads", "99"}, {}, "error: invalid --threads value '99': expected a whole number from 1 to 64"},
      // The variable when the option is absent; empty counts as unset.
      {{}, {{"X_THREADS", "8"}}, "help=false exact=false threads=8 skips=[] filters=[]"},
      {{}, {{"X_THREADS", ""}}, "help=false exact=false threads=1 skips=[] filters=[]"},
      {{"--threads", "2"}, {{"X_THREADS", "bad"}}, "help=false exact=false threads=2 skips=[] filters=[]"},
      {{}, {{"X_THREADS", "bad"}}, "error: invalid X_THREADS value 'bad': expected a whole number from 1 to 64"},
      // Help ends parsing: what follows, variables included, is not read.
      {{"-h", "--threads", "99"}, {{"X_THREADS", "bad"}}, "help=true exact=false threads=1 skips=[] filters=[]"},
      {{"--exact", "--help", "--bogus"}, {}, "help=true exact=true threads=1 skips=[] filters=[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.args, c.variables), c.expected) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// A required option, given on the command line or by its variable; and the
// name of an unknown option, for a program whose other commands may take it.
TEST(OptionTable, ARequiredOptionMustBeGivenAndAnUnknownOneIsNamed) {
  struct Output {
    std::string path;
  };
  constexpr Option<Output> REQUIRED[] = {
      {.name = "-o",
       .value = "OUT",
       .variable = "X_OUT",
       .apply = [](Output& o, std::string_view text) -> Problem {
         o.path = text;
         return std::nullopt;
       },
       .required = true},
  };
  // The lookup ignores the name it is asked for and returns the one variable given, which is
  // enough because the table has a single entry. The error is passed on whole so that
  // unknown_option can be checked beside the message.
  const auto parse_output = [&](std::vector<std::string_view> args,
                                std::optional<std::string> variable) -> std::expected<Output, UsageError> {
    Output output;
    const auto result = parse<Output>(
        REQUIRED, args, [&](std::string_view) { return variable; }, output,
        [](Output&, std::string_view text) -> Problem { return fmt::format("unexpected {}", text); });
    if (!result) return std::unexpected(result.error());
    return output;
  };
  EXPECT_EQ(parse_output({"-o", "a"}, std::nullopt).value().path, "a");
  EXPECT_EQ(parse_output({}, "b").value().path, "b");
  // An empty variable does not satisfy the required option.
  const auto missing = parse_output({}, "");
  EXPECT_EQ(missing.error().message, "option '-o' is required");
  EXPECT_EQ(missing.error().unknown_option, "");
  // The reported name stops before "=3". The missing -o is not what gets reported, although it is
  // absent here as well.
  const auto unknown = parse_output({"--top=3"}, std::nullopt);
  EXPECT_EQ(unknown.error().message, "unknown option '--top'");
  EXPECT_EQ(unknown.error().unknown_option, "--top");
}

TEST(OptionTable, HelpListsEveryOptionWrappedAtItsColumn) {
  // Help text starts after 23 characters, and continuation lines are indented by the same amount.
  // The first --threads line is 72 characters long; adding " wrapped" would make it 80, so the
  // word moves down.
  EXPECT_EQ(options_help<Settings>(OPTIONS),
            "  -h, --help           print this help\n"
            "  --exact              a FILTER must equal the whole name\n"
            "  --threads N          run up to N at once, a sentence long enough to be\n"
            "                       wrapped onto a second line of the help (default:\n"
            "                       X_THREADS, else 1)\n"
            "  --skip PATTERN       leave out names containing PATTERN\n");
}

}  // namespace
}  // namespace zelk_options
