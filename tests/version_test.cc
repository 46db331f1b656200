// The programs' --version, run as built: the project's version from CMake's
// project(), and the revision that the build found.
#include <gtest/gtest.h>

#include <string>

#include "zelk/build_version.h"
#include "zelk/testing/child_process.h"

namespace {

TEST(ProgramVersion, EachProgramNamesItselfTheVersionAndTheRevision) {
  const std::string revision(zelk_build::revision());
  const std::string revision_line = revision.empty() ? "" : "revision " + revision + "\n";
  struct Case {
    std::string program;
    std::string name;
  };
  const Case cases[] = {{ZELK_SUITE, "hardware_e2e"}, {ZELK_PROFILE_TOOL, "zelk-profile"}};
  for (const Case& c : cases) {
    const zelk_testing::ProcessResult result =
        zelk_testing::run_process({.program = c.program, .arguments = {"--version"}});
    EXPECT_EQ(result.exit_code, 0) << zelk_testing::describe(result);
    EXPECT_EQ(result.out, c.name + " " + ZELK_PROJECT_VERSION + "\n" + revision_line);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace

#ifdef ZELK_MAN_DIR
#include <regex>
#include <set>

namespace {

// The man pages are made from --help, which the option tables make: every
// option --help lists is in the page.
TEST(ProgramManPage, ListsEveryOptionTheHelpLists) {
  for (const auto& [program, name] : {std::pair<std::string, std::string>{ZELK_SUITE, "hardware_e2e"},
                                      std::pair<std::string, std::string>{ZELK_PROFILE_TOOL, "zelk-profile"}}) {
    SCOPED_TRACE(name);
    const auto help = zelk_testing::run_process({.program = program, .arguments = {"--help"}});
    ASSERT_EQ(help.exit_code, 0);
    std::set<std::string> options;
    const std::regex option(R"(\n  (?:-h, )?(--[a-z][a-z-]*))");
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it) {
      options.insert((*it)[1]);
    }
    EXPECT_GE(options.size(), 3U) << help.out;
    const auto page = zelk_testing::run_process(
        {.program = "gzip", .arguments = {"-dc", std::string(ZELK_MAN_DIR) + "/" + name + ".1.gz"}});
    ASSERT_EQ(page.exit_code, 0) << zelk_testing::describe(page);
    for (const std::string& listed : options) {
      EXPECT_NE(page.out.find(std::regex_replace(listed, std::regex("-"), "\\-")), std::string::npos) << listed;
    }
  }
}

}  // namespace
#endif
