// The suite and zelk-profile read the same values one way: the same value
// is taken by both or refused by both, with the same problem named.
#include <gtest/gtest.h>

#include <string>

#include "zelk/testing/child_process.h"

namespace {

// The problem after "invalid SOURCE value 'TEXT': " on the first line of
// `err`, or "" when the first line is no such refusal.
std::string problem_after(const std::string& err, const std::string& source) {
  const std::string line = err.substr(0, err.find('\n'));
  const std::string start = "error: invalid " + source + " value ";
  if (!line.starts_with(start)) return "";
  const std::size_t colon = line.find(": ", start.size());
  return colon == std::string::npos ? "" : line.substr(colon + 2);
}

TEST(SharedValues, TheSuiteAndZelkProfileTakeAndRefuseTheSameMaxIncrease) {
  // An empty variable counts as unset, while an empty option value is a
  // value: "" is not a case that the two can share.
  for (const std::string value :
       {"1", "2.5", "0", "+1", "-0", "999999.999", "1e2", "-1", "1.2345", "1000000", "1%", " 1", "1\x1b[31m"}) {
    SCOPED_TRACE(value);
    // Taken, the tool goes on to read BASE, which is not there: exit 1.
    const zelk_testing::ProcessResult tool = zelk_testing::run_process(
        {.program = ZELK_PROFILE_TOOL, .arguments = {"diff", "--max-increase", value, "/nonexistent", "/nonexistent"}});
    // The suite checks its variables before anything else; --version runs nothing.
    const zelk_testing::ProcessResult suite = zelk_testing::run_process(
        {.program = ZELK_SUITE, .arguments = {"--version"}, .environment = {"ZELK_TEST_GEMM_MAX_INCREASE=" + value}});
    const bool tool_refused = tool.exit_code == 2;
    const bool suite_refused = suite.exit_code == 2;
    EXPECT_EQ(tool_refused, suite_refused) << zelk_testing::describe(tool) << zelk_testing::describe(suite);
    const std::string tool_problem = problem_after(tool.err, "--max-increase");
    const std::string suite_problem = problem_after(suite.err, "ZELK_TEST_GEMM_MAX_INCREASE");
    EXPECT_EQ(tool_problem, suite_problem);
    EXPECT_EQ(tool_problem.empty(), !tool_refused) << tool.err;
  }
}

}  // namespace
