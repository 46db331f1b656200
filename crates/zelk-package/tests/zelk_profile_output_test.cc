// zelk-profile's standard output: results that cannot be written are an error,
// and a closed stdout is not handed to the next file the tool opens.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "profile_fixture.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using zelk_testing::ChildStdout;

class ZelkProfileOutput : public ::testing::Test {
 protected:
  zelk_testing::ProcessResult run(const std::vector<std::string>& args, ChildStdout child_stdout) const {
    return zelk_testing::run_process(zelk_testing::Command{.program = ZELK_PROFILE_TOOL,
                                                           .arguments = args,
                                                           .working_directory = dir_.path(),
                                                           .stdout_mode = child_stdout});
  }

  std::string profile() const { return dir_.write("p.capnp", testing::encode(testing::sample_report())).string(); }

  zelk_testing::ScratchDirectory dir_;
};

TEST_F(ZelkProfileOutput, ResultsLostOnAFullStdoutFailTheCommand) {
  const std::string lost = "error: cannot write standard output: No space left on device (os error 28)\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::string file = profile();
  const std::string missing = (dir_.path() / "missing.capnp").string();
  const Case cases[] = {
      {{"summary", file}, 1, lost},
      {{"check", file}, 1, lost},  // fails its checks, and its message is lost too
      {{"--help"}, 1, lost},
      // Nothing was written to stdout: only the command's own error.
      {{"summary", missing}, 1, "error: " + missing + ": cannot read: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const zelk_testing::ProcessResult result = run(c.args, ChildStdout::DevFull);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
  const zelk_testing::ProcessResult usage = run({"frobnicate"}, ChildStdout::DevFull);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(usage.err.starts_with("error: unknown command 'frobnicate'\n")) << usage.err;
}

TEST_F(ZelkProfileOutput, AClosedStdoutReadsAsAnEmptyOne) {
  // Without a descriptor 1 the summary could not be written at all.
  const zelk_testing::ProcessResult summary = run({"summary", profile()}, ChildStdout::Closed);
  EXPECT_EQ(summary.exit_code, 0);
  EXPECT_EQ(summary.err, "");
}

}  // namespace
}  // namespace zelk_package
