// zelk-profile's standard output: results that cannot be written are an error,
// a closed stdout is not handed to the next file the tool opens, and an input
// opened as stdout is not written over.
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

// Runs the tool with its standard output set up in unusual ways. Each test gets a new fixture
// object and with it its own dir_, which is also the tool's working directory, so relative outputs
// land there.
class ZelkProfileOutput : public ::testing::Test {
 protected:
  zelk_testing::ProcessResult run(const std::vector<std::string>& args, ChildStdout child_stdout) const {
    return zelk_testing::run_process(zelk_testing::Command{.program = ZELK_PROFILE_TOOL,
                                                           .arguments = args,
                                                           .working_directory = dir_.path(),
                                                           .stdout_mode = child_stdout});
  }

  // Writes the sample profile and returns its path. Every call writes p.capnp again, so a test
  // calls it once and keeps the path.
  std::string profile() const { return dir_.write("p.capnp", testing::encode(testing::sample_report())).string(); }

  zelk_testing::ScratchDirectory dir_;
};

TEST_F(ZelkProfileOutput, ResultsLostOnAFullStdoutFailTheCommand) {
  // Writes to a full device fail with ENOSPC, error 28. The exit status must become 1 even for
  // --help, which would otherwise succeed.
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
  // A usage error goes to stderr alone, so the full stdout changes nothing: the status stays 2 and
  // no second error comes before the first.
  const zelk_testing::ProcessResult usage = run({"frobnicate"}, ChildStdout::DevFull);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_TRUE(usage.err.starts_with("error: unknown command 'frobnicate'\n")) << usage.err;
}

TEST_F(ZelkProfileOutput, AClosedStdoutOrOneOnTheInputLosesNothingSilently) {
  const std::string bad_descriptor = "Bad file descriptor (os error 9)\n";
  const std::string file = profile();
  // Taken before the runs and compared at the end: in the ReadWriteFile case stdout is open for
  // writing on this very file, so stray output would overwrite the profile.
  const std::string before = zelk_testing::read_file(file);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ChildStdout child_stdout;
    int exit_code;
    std::string err;
  };
  // The wording tells two routes apart: results printed by a command say "cannot write standard
  // output", while a view sent there by -o - says "cannot write to standard output".
  const Case cases[] = {
      {"results to a closed stdout",
       {"summary", file},
       ChildStdout::Closed,
       1,
       "error: cannot write standard output: " + bad_descriptor},
      {"-o - to a closed stdout",
       {"trace", file, "-o", "-"},
       ChildStdout::Closed,
       1,
       "error: cannot write to standard output: " + bad_descriptor},
      // Nothing goes to stdout: whether it is open does not matter.
      {"-o FILE beside a closed stdout", {"trace", file, "-o", "t.json"}, ChildStdout::Closed, 0, ""},
      {"-o - onto the input (1<>FILE)",
       {"trace", file, "-o", "-"},
       ChildStdout::ReadWriteFile,
       1,
       "error: cannot write to standard output: it is the input profile '" + file + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls run_process itself because the ReadWriteFile case needs stdout_path, which run does
    // not pass on.
    const zelk_testing::ProcessResult result =
        zelk_testing::run_process(zelk_testing::Command{.program = ZELK_PROFILE_TOOL,
                                                        .arguments = c.args,
                                                        .working_directory = dir_.path(),
                                                        .stdout_mode = c.child_stdout,
                                                        .stdout_path = file});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(zelk_testing::read_file(file), before);
}

}  // namespace
}  // namespace zelk_package
