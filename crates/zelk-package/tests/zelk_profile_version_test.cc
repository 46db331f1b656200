// zelk-profile's --version, in process with a version text of the test's own:
// it is honoured wherever --help would be, and the first of the two counts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_commands.h"
#include "zelk/text/version_text.h"

namespace zelk_package {
namespace {

TEST(ZelkProfileVersion, PrintsTheProgramsTextWhereHelpWouldBeHonoured) {
  const std::string version = zelk_text::version_text("zelk-profile", "0.3.0", "5e4f057");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the first line
    std::string err;  // the first line
  };
  const Case cases[] = {
      {{"--version"}, EXIT_OK, "zelk-profile 0.3.0", ""},
      {{"--version", "--bogus"}, EXIT_OK, "zelk-profile 0.3.0", ""},
      {{"--bogus", "--version"}, EXIT_OK, "zelk-profile 0.3.0", ""},
      {{"summary", "p.capnp", "--version"}, EXIT_OK, "zelk-profile 0.3.0", ""},
      {{"--version", "--help"}, EXIT_OK, "zelk-profile 0.3.0", ""},
      {{"-h", "--version"}, EXIT_OK, "usage: zelk-profile summary FILE", ""},
      // After "--" or as an option's value it is a file name.
      {{"summary", "--", "--version"},
       EXIT_FAILED,
       "",
       "error: --version: cannot read: No such file or directory (os error 2)"},
      {{"heatmap", "missing.capnp", "--kind", "--version", "-o", "x.svg"},
       EXIT_USAGE,
       "",
       "error: invalid --kind value '--version': expected exchange, compute, synchronization, idle or busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_zelk_profile(c.args, out, err, version), c.status);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.out);
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), c.err);
  }
  std::ostringstream out;
  std::ostringstream err;
  run_zelk_profile(std::vector<std::string>{"--version"}, out, err, version);
  EXPECT_EQ(out.str(), "zelk-profile 0.3.0\nrevision 5e4f057\n");
}

}  // namespace
}  // namespace zelk_package
