/*
 * Runs a table of raw wait statuses through the decoder and checks each one's success verdict and
 * text.
 */
#include "zelk/process/exit_status.h"

#include <gtest/gtest.h>

namespace zelk_process {
namespace {

TEST(ExitStatus, DecodesWaitStatusesIntoTheirText) {
  struct Case {
    int wait_status;
    bool success;
    std::string text;
  };
  // Linux layout: the exit code is in bits 8 to 15, the signal in the low seven, and 0x80 flags a
  // core dump, so 11 | 0x80 (139) is signal 11 with a core.
  const Case cases[] = {
      {0 << 8, true, "exit status: 0"},
      {1 << 8, false, "exit status: 1"},
      {255 << 8, false, "exit status: 255"},
      {9, false, "signal: 9 (SIGKILL)"},
      {11 | 0x80, false, "signal: 11 (SIGSEGV) (core dumped)"},
      {6, false, "signal: 6 (SIGABRT)"},
      {16, false, "signal: 16 (SIGSTKFLT)"},
      {29, false, "signal: 29 (SIGIO)"},
      {31, false, "signal: 31 (SIGSYS)"},
      // Real-time signals have no name.
      {34, false, "signal: 34"},
      {34 | 0x80, false, "signal: 34 (core dumped)"},
  };
  for (const Case& c : cases) {
    const ExitStatus status = ExitStatus::from_wait_status(c.wait_status);
    // A bare true/false mismatch would not tell which row failed, so the text names it.
    EXPECT_EQ(status.success(), c.success) << c.text;
    EXPECT_EQ(status.text(), c.text);
  }
}

}  // namespace
}  // namespace zelk_process
