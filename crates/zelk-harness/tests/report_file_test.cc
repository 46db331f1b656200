// The JUnit report file: the previous report stays whole until the new one is
// complete, whatever is at the path.
#include "report_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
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

TEST_F(ReportFileTest, PreviousReportStaysWholeUntilTheNewOneIsCommitted) {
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
      if (c.previous) {
        EXPECT_EQ(read(report), "old") << "opening must not truncate";
      }
      if (c.commit) {
        EXPECT_EQ(file->commit("new"), 0);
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

TEST_F(ReportFileTest, ASymbolicLinkIsFollowedToTheFileItNames) {
  write(directory_ / "real.xml", "old");
  fs::create_symlink(directory_ / "real.xml", directory_ / "link.xml");
  auto file = ReportFile::open((directory_ / "link.xml").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->commit("new"), 0);
  EXPECT_TRUE(fs::is_symlink(directory_ / "link.xml"));
  EXPECT_EQ(read(directory_ / "real.xml"), "new");
}

TEST_F(ReportFileTest, DevicesAreWrittenInPlaceAndAMissingDirectoryFailsAtOnce) {
  auto null_device = ReportFile::open("/dev/null");
  ASSERT_TRUE(null_device.has_value());
  EXPECT_EQ(null_device->commit("report"), 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  auto full_device = ReportFile::open("/dev/full");
  ASSERT_TRUE(full_device.has_value());
  EXPECT_EQ(full_device->commit("report"), ENOSPC);

  const auto missing = ReportFile::open((directory_ / "missing" / "report.xml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace zelk_harness
