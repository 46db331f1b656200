/*
 * Pins the wording for four errno values in the system category. The descriptions come from the C
 * library, so these exact texts hold for glibc on Linux, not for each platform.
 */
#include "zelk/text/system_error_text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zelk_text {
namespace {

TEST(SystemErrorText, GivesTheSystemsDescriptionThenTheNumber) {
  struct Case {
    int error_number;
    std::string expected;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EIO, "Input/output error (os error 5)"},
      {EACCES, "Permission denied (os error 13)"},
      {EISDIR, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_error_text(std::error_code(c.error_number, std::system_category())), c.expected);
  }
}

}  // namespace
}  // namespace zelk_text
