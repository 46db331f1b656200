// The JUnit report file: the previous report stays whole until the new one is
// complete, whatever is at the path.
#include "report_file.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelk/testing/scratch_directory.h"

namespace zelk_harness {
namespace {

namespace fs = std::filesystem;

class ReportFileTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) { return zelk_testing::read_file(path); }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  const zelk_testing::ScratchDirectory scratch_;
  const fs::path directory_ = scratch_.path();
};

TEST_F(ReportFileTest, PreviousReportStaysWholeUntilTheNewOneIsCommittedAndNothingIsLeftEitherWay) {
  struct Case {
    std::string description;
    bool previous;  // a report is already at the path
    bool commit;    // else: the run ends (an exception, a crash) before the report is written
    std::string expected;
  };
  const Case cases[] = {
      {"new file, committed", false, true, "new"},
      {"over a previous report, committed", true, true, "new"},
      {"over a previous report, never committed", true, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path report = directory_ / "report.xml";
    fs::remove(report);
    if (c.previous) write(report, "old");
    {
      auto file = ReportFile::open(report.string());
      ASSERT_TRUE(file.has_value()) << file.error();
      // Written to a file without a name: a SIGKILL now leaves nothing behind.
      EXPECT_EQ(names(), c.previous ? std::vector<std::string>{"report.xml"} : std::vector<std::string>{});
      if (c.previous) {
        EXPECT_EQ(read(report), "old") << "opening must not truncate";
      }
      if (c.commit) {
        EXPECT_TRUE(file->commit("new").has_value());
      }
    }
    if (c.previous || c.commit) {
      EXPECT_EQ(read(report), c.expected);
      EXPECT_EQ(names(), std::vector<std::string>{"report.xml"}) << "no temporary file is left";
    } else {
      EXPECT_TRUE(names().empty());
    }
  }
}

TEST_F(ReportFileTest, ANameAsLongAsTheSystemAllowsWorks) {
  const fs::path report = directory_ / std::string(NAME_MAX - 1, 'r');
  auto file = ReportFile::open(report.string());
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(file->commit("new").has_value());
  EXPECT_EQ(read(report), "new");
}

TEST_F(ReportFileTest, ASymbolicLinkIsFollowedToTheFileItNames) {
  write(directory_ / "real.xml", "old");
  fs::create_symlink(directory_ / "real.xml", directory_ / "link.xml");
  auto file = ReportFile::open((directory_ / "link.xml").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->commit("new").has_value());
  EXPECT_TRUE(fs::is_symlink(directory_ / "link.xml"));
  EXPECT_EQ(read(directory_ / "real.xml"), "new");
}

TEST_F(ReportFileTest, DevicesAreWrittenInPlace) {
  auto null_device = ReportFile::open("/dev/null");
  ASSERT_TRUE(null_device.has_value());
  EXPECT_TRUE(null_device->commit("report").has_value());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  auto full_device = ReportFile::open("/dev/full");
  ASSERT_TRUE(full_device.has_value());
  EXPECT_EQ(full_device->commit("report"), std::unexpected("No space left on device (os error 28)"));
}

// Refused before the run, with the reason, and nothing is created or changed.
TEST_F(ReportFileTest, WhatCannotHoldAReportIsRefusedBeforeTheRun) {
  ASSERT_EQ(::mkfifo((directory_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(directory_ / "directory");
  write(directory_ / "card.lock", "the holder's record");
  fs::create_symlink(directory_ / "card.lock", directory_ / "to-the-lock");
  const std::vector<GuardedFile> guarded = {{(directory_ / "card.lock").string(), "the card lock file"},
                                            {(directory_ / "not-yet.lock").string(), "the card lock file"}};
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", "it is a FIFO, not a regular file or a character device"},
      {"directory", "it is a directory, not a regular file or a character device"},
      {"card.lock", "it is the card lock file"},
      {"to-the-lock", "it is the card lock file"},
      {"not-yet.lock", "it is the card lock file"},
      {"missing/report.xml", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (directory_ / c.name).string();
    const auto file = ReportFile::open(path, guarded);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), c.error);
    if (c.name != "missing/report.xml") {
      EXPECT_EQ(create_status_file(path, guarded), std::unexpected(c.error));
    }
  }
  EXPECT_EQ(read(directory_ / "card.lock"), "the holder's record");
  EXPECT_EQ(names(), (std::vector<std::string>{"card.lock", "directory", "fifo", "to-the-lock"}));
}

// A directory where no file can be made (but the report itself could be
// written) is an error now, never a rewrite in place that a killed run would
// leave half done.
TEST_F(ReportFileTest, AReportIsNeverRewrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may create files in any directory";
  write(directory_ / "report.xml", "old");
  fs::permissions(directory_, fs::perms(0555));
  const auto file = ReportFile::open((directory_ / "report.xml").string());
  fs::permissions(directory_, fs::perms(0755));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read(directory_ / "report.xml"), "old");
}

TEST_F(ReportFileTest, TheStatusFileIsCreatedAndNeverTruncated) {
  const fs::path status = directory_ / "status";
  EXPECT_TRUE(create_status_file(status.string(), {}).has_value());
  EXPECT_TRUE(fs::exists(status));
  write(status, "kept");
  EXPECT_TRUE(create_status_file(status.string(), {}).has_value());
  EXPECT_EQ(read(status), "kept");
}

}  // namespace
}  // namespace zelk_harness
