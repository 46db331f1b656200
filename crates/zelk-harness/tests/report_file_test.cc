// The JUnit report file and the shard status file, as the harness uses the
// one output writer: opened before the run, so that a path that cannot be
// written fails at once, and committed at its end; the previous report stays
// whole until the new one is complete, whatever is at the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelk/files/atomic_file.h"
#include "zelk/harness/harness.h"
#include "zelk/testing/child_as.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_harness {
namespace {

namespace fs = std::filesystem;

// The report file as the harness opens it, with the refusal's reason as the
// error, as the harness shows it.
std::expected<zelk_files::OutputFile, std::string> open_report(const std::string& path,
                                                               const std::vector<GuardedFile>& guarded = {}) {
  auto file = zelk_files::OutputFile::open(path, {.guarded = guarded, .noun = "a report"});
  if (!file) return std::unexpected(file.error().reason());
  return std::move(*file);
}

std::expected<void, std::string> commit(zelk_files::OutputFile& file, std::string_view report) {
  const auto committed = file.commit(std::as_bytes(std::span(report)));
  if (!committed) return std::unexpected(committed.error().reason());
  return {};
}

std::expected<void, std::string> create_status_file(const std::string& path, const std::vector<GuardedFile>& guarded) {
  const auto created = zelk_files::create_if_missing(path, {.guarded = guarded});
  if (!created) return std::unexpected(created.error().reason());
  return {};
}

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
      auto file = open_report(report.string());
      ASSERT_TRUE(file.has_value()) << file.error();
      // Written to a file without a name: a SIGKILL now leaves nothing behind.
      EXPECT_EQ(names(), c.previous ? std::vector<std::string>{"report.xml"} : std::vector<std::string>{});
      if (c.previous) {
        EXPECT_EQ(read(report), "old") << "opening must not truncate";
      }
      if (c.commit) {
        EXPECT_TRUE(commit(*file, "new").has_value());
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
  auto file = open_report(report.string());
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(commit(*file, "new").has_value());
  EXPECT_EQ(read(report), "new");
}

TEST_F(ReportFileTest, ASymbolicLinkIsFollowedToTheFileItNames) {
  write(directory_ / "real.xml", "old");
  fs::create_symlink(directory_ / "real.xml", directory_ / "link.xml");
  auto file = open_report((directory_ / "link.xml").string());
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(commit(*file, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(directory_ / "link.xml"));
  EXPECT_EQ(read(directory_ / "real.xml"), "new");
}

TEST_F(ReportFileTest, DevicesAreWrittenInPlace) {
  auto null_device = open_report("/dev/null");
  ASSERT_TRUE(null_device.has_value());
  EXPECT_TRUE(commit(*null_device, "report").has_value());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  auto full_device = open_report("/dev/full");
  ASSERT_TRUE(full_device.has_value());
  EXPECT_EQ(commit(*full_device, "report"), std::unexpected("No space left on device (os error 28)"));
}

// A FIFO that a process reads (a CI step's `cat`) holds the report alone: it
// is opened before the run and gets the report when it is committed; one
// that nobody reads is refused below rather than waited on.
TEST_F(ReportFileTest, AFifoWithAReaderGetsTheReportAtTheEnd) {
  const fs::path fifo = directory_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = open_report(fifo.string());
  ASSERT_TRUE(file.has_value()) << file.error();
  char buffer[64] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), -1) << "nothing before the end";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(commit(*file, "report").has_value());
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "report");
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "closed once written";
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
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
      {"fifo", "it is a FIFO that no process has open for reading"},
      {"directory", "it is a directory, not a regular file or a character device"},
      {"card.lock", "it is the card lock file"},
      {"to-the-lock", "it is the card lock file"},
      {"not-yet.lock", "it is the card lock file"},
      {"missing/report.xml", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (directory_ / c.name).string();
    const auto file = open_report(path, guarded);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), c.error);
    if (c.name != "missing/report.xml") {
      EXPECT_EQ(create_status_file(path, guarded), std::unexpected(c.error));
    }
  }
  EXPECT_EQ(read(directory_ / "card.lock"), "the holder's record");
  EXPECT_EQ(names(), (std::vector<std::string>{"card.lock", "directory", "fifo", "to-the-lock"}));
}

// What the final rename will need is checked before the run: a report that
// could not be put in place is refused now, never lost after a long run, and
// never rewritten in place (a run killed halfway would leave half of it).
// Each case runs as a user who is not the report's owner, and the read-only
// file system in a mount namespace of its own: the tests drop privileges
// themselves when they run as root, as CI's do.
TEST_F(ReportFileTest, AReportThatCouldNotBePutInPlaceIsRefusedBeforeTheRun) {
  using zelk_testing::OTHER_GID;
  using zelk_testing::OTHER_UID;
  // Each case's folder holds an earlier report, which must stay as it was.
  const auto folder_with_report = [&](std::string_view name, fs::perms mode, uid_t report_owner) {
    const fs::path folder = directory_ / name;
    fs::create_directory(folder);
    write(folder / "report.xml", "old");
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown((folder / "report.xml").c_str(), report_owner, OTHER_GID), 0);
    }
    fs::permissions(folder, mode);
    return folder;
  };
  const auto open_as = [](uid_t uid, const fs::path& path) {
    return zelk_testing::as_user(uid, OTHER_GID, [&] {
      const auto file = open_report(path.string());
      return file ? std::string("opened") : file.error();
    });
  };
  fs::permissions(directory_, fs::perms(0755));
  const uid_t another = ::geteuid() == 0 ? OTHER_UID - 1 : ::geteuid();

  const fs::path no_write = folder_with_report("no-write", fs::perms(0555), OTHER_UID);
  const auto refused = open_as(OTHER_UID, no_write / "report.xml");
  if (!refused) GTEST_SKIP() << "needs root to be another user";
  EXPECT_EQ(*refused, "Permission denied (os error 13)");

  const fs::path sticky = folder_with_report("sticky", fs::perms(01777), OTHER_UID);
  EXPECT_EQ(open_as(another, sticky / "report.xml"),
            "Operation not permitted (os error 1): a report is there already, which belongs to uid 65534 (nobody), "
            "in a folder where only a file's owner may replace it (sticky, mode 1777)");
  EXPECT_EQ(open_as(OTHER_UID, sticky / "report.xml"), "opened") << "its owner may";
  EXPECT_EQ(open_as(another, sticky / "new.xml"), "opened") << "nothing to replace";

  const fs::path read_only = directory_ / "read-only";
  fs::create_directory(read_only);
  const auto on_read_only = zelk_testing::in_own_mount_namespace([&] {
    if (::mount("none", read_only.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) return std::string("no mount");
    const auto file = open_report((read_only / "report.xml").string());
    return file ? std::string("opened") : file.error();
  });
  EXPECT_EQ(on_read_only, "Read-only file system (os error 30)");

  for (const fs::path& folder : {no_write, sticky}) {
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(read(folder / "report.xml"), "old");
  }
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
