// The one policy for what an output path may name, as every writer meets it:
// what is written where, and the exact reason for each refusal, given before
// anything is written.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "zelk/files/atomic_file.h"

#include "fifo_reader.h"
#include "zelk/testing/child_as.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_files {
namespace {

namespace fs = std::filesystem;

std::string step_name(WriteStep step) {
  switch (step) {
    case WriteStep::FollowLink: return "follow link";
    case WriteStep::Guarded: return "guarded";
    case WriteStep::Refused: return "refused";
    case WriteStep::CreateTemporary: return "create temporary";
    case WriteStep::Open: return "open";
    case WriteStep::Write: return "write";
    case WriteStep::Close: return "close";
    case WriteStep::Rename: return "rename";
  }
  return "?";
}

// "written", or the step and the reason of the error, from open() alone when
// it refuses: a refusal comes before anything is written.
std::string outcome_of(const std::string& path, const WriteOptions& options) {
  auto file = OutputFile::open(path, options);
  if (!file) return step_name(file.error().step) + ": " + file.error().reason();
  const std::string contents = "new";
  const auto committed = file->commit(std::as_bytes(std::span(contents)));
  if (!committed) return "at commit, " + step_name(committed.error().step) + ": " + committed.error().reason();
  return "written";
}

// Runs `body` with the process's standard output going to `fd`.
template <typename Body>
auto with_standard_output(int fd, Body body) {
  std::fflush(stdout);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  ::dup2(fd, STDOUT_FILENO);  // dup2 clears FD_CLOEXEC on the new descriptor, as standard output needs
  auto result = body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return result;
}

class OutputPolicy : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return scratch_.path() / name; }

  void write_file(const fs::path& path, const std::string& text) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // The names under the scratch directory, recursively and sorted: shows
  // what was made, and any temporary file left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
      found.push_back(entry.path().lexically_relative(scratch_.path()).string());
    }
    std::ranges::sort(found);
    return found;
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_F(OutputPolicy, EachKindOfTargetIsWrittenOrRefusedWithItsReason) {
  const std::string not_written = ", not a regular file or a character device";
  write_file(at("regular"), "old");
  fs::create_directories(at("real"));
  write_file(at("real") / "target", "old");
  fs::create_symlink("target", at("real") / "second");
  fs::create_symlink(at("real") / "second", at("chain"));
  ASSERT_EQ(::mkfifo(at("read fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(at("unread fifo").c_str(), 0600), 0);
  fs::create_directory(at("directory"));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  at("socket").string().copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const bool has_block_device = ::mknod(at("block").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;  // root only
  write_file(at("card.lock"), "the holder's record");
  fs::create_symlink("card.lock", at("to the lock"));
  write_file(at("input"), "the input");
  const WriteOptions options{.guarded = {{at("card.lock").string(), "the card lock file"},
                                         {at("not yet.lock").string(), "the lock file of card 1"},
                                         {at("input").string(), "the input profile 'input'"}},
                             .dash_is_standard_output = true};

  // A FIFO with a reader: opened for reading before the write, read until
  // the writer closes it.
  auto received = testing::read_in_background(at("read fifo"));

  struct Case {
    const char* what;
    std::string path;
    std::string outcome;
    std::optional<fs::path> holds_new;  // after a write: the file that must hold it
    // A refusal in the system's words, as zelk-profile and the emulator tell
    // it; empty where it is the outcome's own reason.
    std::string system_reason = {};
  };
  std::vector<Case> cases = {
      {"a regular file", at("regular"), "written", at("regular")},
      {"nothing there", at("absent"), "written", at("absent")},
      {"a chain of symbolic links", at("chain"), "written", at("real") / "target"},
      {"a FIFO with a reader", at("read fifo"), "written", std::nullopt},
      {"a FIFO without a reader", at("unread fifo"), "refused: it is a FIFO that no process has open for reading",
       std::nullopt},
      {"a socket", at("socket"), "refused: it is a socket" + not_written, std::nullopt,
       "No such device or address (os error 6)"},
      {"a directory", at("directory"), "refused: it is a directory" + not_written, std::nullopt,
       "Is a directory (os error 21)"},
      {"/dev/null", "/dev/null", "written", std::nullopt},
      {"a full disk", "/dev/full", "at commit, write: No space left on device (os error 28)", std::nullopt},
      {"a guarded file", at("card.lock"), "guarded: it is the card lock file", std::nullopt},
      {"a link to a guarded file", at("to the lock"), "guarded: it is the card lock file", std::nullopt},
      {"a guarded file not made yet", scratch_.path() / "real" / ".." / "not yet.lock",
       "guarded: it is the lock file of card 1", std::nullopt},
      {"the input", at("input"), "guarded: it is the input profile 'input'", std::nullopt},
      {"a missing directory", at("missing") / "out", "create temporary: No such file or directory (os error 2)",
       std::nullopt},
  };
  if (has_block_device) {
    cases.push_back({"a block device", at("block"), "refused: it is a block device" + not_written, std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_of(c.path, options), c.outcome);
    if (c.holds_new) {
      EXPECT_EQ(zelk_testing::read_file(*c.holds_new), "new");
    }
    if (const auto refused = OutputFile::open(c.path, options); !refused) {
      const WriteError& error = refused.error();
      EXPECT_EQ(error.system_reason(), c.system_reason.empty() ? error.reason() : c.system_reason);
    }
    // The status file meets the same refusals.
    if (c.outcome.starts_with("refused: it is") || c.outcome.starts_with("guarded: ")) {
      const auto created = create_if_missing(c.path, options);
      EXPECT_EQ(created ? "created" : step_name(created.error().step) + ": " + created.error().reason(), c.outcome);
    }
  }
  EXPECT_EQ(received.get(), "new");
  ::close(listener);

  // Standard output that is the input (`1<>input`): refused, the input kept.
  const int input = ::open(at("input").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input, 0);
  EXPECT_EQ(with_standard_output(input, [&] { return outcome_of("-", options); }),
            "guarded: it is the input profile 'input'");
  ::close(input);

  EXPECT_EQ(zelk_testing::read_file(at("card.lock")), "the holder's record");
  EXPECT_EQ(zelk_testing::read_file(at("input")), "the input");
  EXPECT_TRUE(fs::is_symlink(at("chain")));
  EXPECT_TRUE(fs::is_fifo(at("unread fifo")));
  EXPECT_TRUE(fs::is_socket(at("socket")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  std::vector<std::string> expected = {"absent",    "card.lock",   "chain",       "directory",   "input",
                                       "read fifo", "real",        "real/second", "real/target", "regular",
                                       "socket",    "to the lock", "unread fifo"};
  if (has_block_device) expected.push_back("block");
  std::ranges::sort(expected);
  EXPECT_EQ(names(), expected) << "nothing made beside the outputs";
}

// A long run between open and commit: what took the place of the target
// meanwhile is never renamed over unless it is a file.
TEST_F(OutputPolicy, ADeviceOrFifoMadeAtTheTargetMeanwhileIsNotReplaced) {
  auto file = OutputFile::open(at("report"));
  ASSERT_TRUE(file.has_value()) << file.error().reason();
  ASSERT_EQ(::mkfifo(at("report").c_str(), 0600), 0);
  const std::string contents = "new";
  const auto committed = file->commit(std::as_bytes(std::span(contents)));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().step, WriteStep::Refused);
  EXPECT_EQ(committed.error().reason(), "it became a FIFO while the output was written");
  EXPECT_TRUE(fs::is_fifo(at("report")));
  EXPECT_EQ(names(), std::vector<std::string>{"report"}) << "the new file went";
}

// In a sticky folder (/tmp, /run/lock) only a file's owner, the folder's
// owner or a process with CAP_FOWNER may replace a file: the rename at the
// end would be denied, so the open is. Run as a user who owns neither; the
// tests drop privileges themselves when they run as root, as CI's do.
TEST_F(OutputPolicy, AnotherUsersFileInAStickyFolderIsRefusedBeforeAnythingIsWritten) {
  using zelk_testing::OTHER_GID;
  using zelk_testing::OTHER_UID;
  const uid_t another = ::geteuid() == 0 ? OTHER_UID - 1 : ::geteuid();
  fs::permissions(scratch_.path(), fs::perms(0755));
  const fs::path sticky = at("sticky");
  fs::create_directory(sticky);
  write_file(sticky / "theirs", "old");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((sticky / "theirs").c_str(), OTHER_UID, OTHER_GID), 0);
  }
  fs::permissions(sticky, fs::perms(01777));
  const auto attempt = [&](uid_t uid, const fs::path& path) {
    return zelk_testing::as_user(uid, OTHER_GID, [&] { return outcome_of(path, {}); });
  };
  const auto refused = attempt(another, sticky / "theirs");
  if (!refused || another == OTHER_UID) GTEST_SKIP() << "needs root to be two other users";
  EXPECT_EQ(*refused,
            "refused: Operation not permitted (os error 1): a file is there already, which belongs to uid 65534 "
            "(nobody), in a folder where only a file's owner may replace it (sticky, mode 1777)");
  EXPECT_EQ(zelk_testing::read_file(sticky / "theirs"), "old");
  EXPECT_EQ(attempt(OTHER_UID, sticky / "theirs"), "written") << "its owner may";
  EXPECT_EQ(attempt(another, sticky / "mine"), "written") << "nothing to replace";
  fs::permissions(sticky, fs::perms(0755));
  EXPECT_EQ(names(), (std::vector<std::string>{"sticky", "sticky/mine", "sticky/theirs"}));
}

}  // namespace
}  // namespace zelk_files
