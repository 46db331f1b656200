/*
 * Drives FdStreamBuf through a std::ostream, first into a regular file and then into a device that
 * is always full.
 */
#include "zelk/files/fd_stream_buf.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "zelk/testing/scratch_directory.h"

namespace zelk_files {
namespace {

TEST(FdStreamBuf, PassesOnEveryByteAndRemembersTheFirstFailedWrite) {
  const zelk_testing::ScratchDirectory dir;
  const std::string path = (dir.path() / "out").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_NE(fd, -1);
  std::string expected;
  // Numbers divisible by 7 end in a zero byte, the others in a newline; the total is 288,890
  // bytes.
  for (int i = 0; i < 50000; ++i) expected += std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : "\n");
  ASSERT_GT(expected.size(), 3U * 64 * 1024);  // several times the buffer
  {
    FdStreamBuf buffer(fd);
    std::ostream out(&buffer);
    out << expected.substr(0, 1000) << std::flush;
    EXPECT_EQ(dir.read("out"), expected.substr(0, 1000));  // a flush writes through
    out << expected.substr(1000);
    // The last part still sits in the buffer, and has to be written before the descriptor is
    // closed.
    buffer.pubsync();
    EXPECT_EQ(buffer.error(), 0);
  }
  ::close(fd);
  EXPECT_EQ(dir.read("out"), expected);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(full, -1);
  FdStreamBuf buffer(full);
  std::ostream out(&buffer);
  out << std::string(200 * 1024, 'x');  // fails in the middle, and goes on
  out << "more\n";
  // Called on the buffer itself, past the stream's failed state. Nothing is left to write, but the
  // remembered error still gives -1.
  EXPECT_EQ(buffer.pubsync(), -1);
  EXPECT_EQ(buffer.error(), ENOSPC);
  ::close(full);
}

}  // namespace
}  // namespace zelk_files
