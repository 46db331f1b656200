#include "zelk/files/checked_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zelk/testing/scratch_directory.h"

namespace zelk_files {
namespace {

class CheckedOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_NE(fd_, -1);
  }
  void TearDown() override { ::close(fd_); }

  std::string path() const { return (dir_.path() / "out").string(); }
  std::string written() const { return dir_.read("out"); }

  const zelk_testing::ScratchDirectory dir_;
  int fd_ = -1;
};

// The two sides of one output: what each caller writes arrives whole and in
// order, zero bytes included, and a flush writes through at once.
TEST_F(CheckedOutputTest, PassesOnEveryByteThroughEitherSideInOrder) {
  std::string expected;
  for (int i = 0; i < 50000; ++i) expected += std::to_string(i) + (i % 7 == 0 ? std::string(1, '\0') : "\n");
  ASSERT_GT(expected.size(), 3U * 64 * 1024);  // several times the buffer
  {
    CheckedOutput output(fd_);
    std::ostream out(&output);
    out << expected.substr(0, 1000) << std::flush;
    EXPECT_EQ(written(), expected.substr(0, 1000));
    out << expected.substr(1000);

    const std::string zero("zero \0 byte\n", 12);
    std::fwrite(zero.data(), 1, zero.size(), output.file());
    std::fflush(output.file());
    expected += zero;
    EXPECT_EQ(written(), expected) << "the stream's bytes went first";
    out << "last\n";
    EXPECT_EQ(output.finish(), 0);
  }
  EXPECT_EQ(written(), expected + "last\n");
}

// The first failed write is remembered, whichever side made it; the rest is
// dropped and the program goes on to its end.
TEST_F(CheckedOutputTest, RemembersTheFirstFailedWriteAndGoesOn) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(full, -1);
  {
    CheckedOutput output(full);
    std::ostream out(&output);
    out << std::string(200 * 1024, 'x');  // fails in the middle, and goes on
    out << "more\n";
    EXPECT_EQ(output.pubsync(), -1);
    EXPECT_EQ(output.error(), ENOSPC);
    EXPECT_EQ(output.finish(), ENOSPC);
  }
  {
    CheckedOutput output(full);
    EXPECT_GE(std::fputs("lost\n", output.file()), 0);
    EXPECT_EQ(std::fflush(output.file()), 0) << "stdio is told it was written: later writes still run";
    EXPECT_GE(std::fputs("lost too\n", output.file()), 0);
    EXPECT_EQ(output.finish(), ENOSPC);
  }
  ::close(full);

  CheckedOutput closed(-1);  // standard output closed at start
  std::fputs("nowhere\n", closed.file());
  EXPECT_EQ(closed.finish(), EBADF);
}

// Many threads write through file() at once, as the harness's reporters do:
// every message arrives whole.
TEST_F(CheckedOutputTest, KeepsEachFlushedMessageWholeAcrossThreads) {
  constexpr int THREADS = 8;
  constexpr int MESSAGES = 200;
  {
    CheckedOutput output(fd_);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        for (int m = 0; m < MESSAGES; ++m) {
          const std::string line = "thread " + std::to_string(t) + " message " + std::to_string(m) + "\n";
          std::fputs(line.c_str(), output.file());
          std::fflush(output.file());
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(output.finish(), 0);
  }
  std::vector<std::string> expected;
  for (int t = 0; t < THREADS; ++t) {
    for (int m = 0; m < MESSAGES; ++m)
      expected.push_back("thread " + std::to_string(t) + " message " + std::to_string(m));
  }
  std::vector<std::string> lines;
  const std::string text = written();
  for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  std::ranges::sort(expected);
  std::ranges::sort(lines);
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace zelk_files
