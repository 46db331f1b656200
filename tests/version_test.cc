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
