/*
 * Runs write_output() on real files, links, devices and FIFOs, and checks both the result it
 * returns and what it leaves on disk. A test sets the scene with write_file(), passes a callback
 * from writes(), then compares through read_file(), while names() brings stray files to light. The
 * umask, the current directory and standard output belong to the whole process, so code that
 * changes one puts it back before a fatal assertion can leave the test.
 */
#include "zelk/files/atomic_file.h"

#include "fifo_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/testing/scratch_directory.h"

namespace zelk_files {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives a marker text instead of a failure, so the caller's
// comparison fails and prints it.
std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<cannot open>";
  std::string contents;
  std::array<char, 4096> chunk{};
  ssize_t got = 0;
  // An interrupted read is tried again; end of file or another error ends the loop with what was
  // read so far.
  while ((got = ::read(fd, chunk.data(), chunk.size())) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) contents.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

// The mode counts only when the file is created, and the umask still cuts it. A failed ASSERT here
// returns from this helper alone, and the calling test runs on.
void write_file(const fs::path& path, std::string_view contents, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
}

// The callback owns its text, so it may outlive the argument and be called more than once.
auto writes(std::string text) {
  return [text = std::move(text)](std::ostream& out) { out << text; };
}

// umask() tells the old mask only by setting a new one, hence the second call that restores it. A
// mask of 022 gives 0644.
mode_t usual_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

class AtomicFile : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return scratch_.path() / name; }

  // The names in the scratch directory, sorted: shows leftover temporary files.
  std::vector<std::string> names() const {
    // The iterator leaves out only "." and "..", so a leftover name that starts with a dot is
    // listed. It does not go down into subdirectories.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) found.push_back(entry.path().filename());
    std::ranges::sort(found);
    return found;
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_F(AtomicFile, CreatesOrReplacesARegularFileWithTheUsualPermissions) {
  ASSERT_TRUE(write_output(at("new"), writes("first")));
  // Mode 0600 tells replacing from rewriting: a file written in place would keep it, where
  // usual_mode() is expected below.
  write_file(at("old"), "previous contents, longer than the new", 0600);
  const std::string bytes = "\x00\xff raw";
  ASSERT_TRUE(write_output(at("old"), std::as_bytes(std::span(bytes))));

  EXPECT_EQ(read_file(at("new")), "first");
  EXPECT_EQ(read_file(at("old")), bytes);
  for (const char* name : {"new", "old"}) {
    struct stat info {};
    ASSERT_EQ(::stat(at(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, usual_mode()) << name;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "old"}));
}

// A record that every user reads keeps its permissions under any umask, and a
// durable write is as whole as any other.
TEST_F(AtomicFile, AskedPermissionsHoldWhateverTheUmask) {
  write_file(at("old"), "previous", 0600);
  // This mask alone would cut both 0644 and 0640 down to 0600, so the modes expected below appear
  // only if the umask has no say.
  const mode_t mask = ::umask(077);
  const auto written = write_output(
      at("old"), writes("record"),
      {.guarded = {}, .dash_is_standard_output = false, .noun = "a file", .durable = true, .permissions = 0644});
  const auto created = write_output(
      at("new"), writes("record"),
      {.guarded = {}, .dash_is_standard_output = false, .noun = "a file", .durable = true, .permissions = 0640});
  ::umask(mask);
  // Judged only after the umask is restored: an assertion that returned earlier would leave 077 to
  // the tests that follow.
  ASSERT_TRUE(written && created);
  for (const auto& [name, mode] : {std::pair{"old", 0644}, std::pair{"new", 0640}}) {
    struct stat info {};
    ASSERT_EQ(::stat(at(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode)) << name;
    EXPECT_EQ(read_file(at(name)), "record");
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "old"}));
}

TEST_F(AtomicFile, AFailedStepLeavesTheTargetAsItWasAndNoTemporaryFile) {
  write_file(at("kept"), "kept");
  fs::create_directories(at("occupied") / "keep");  // a non-empty directory cannot be replaced
  struct Case {
    const char* what;
    fs::path path;
    std::function<void(std::ostream&)> write;
    WriteStep step;
    int error_number;
    // Whether the error may name the temporary file as the one that failed; its target is the
    // asked path either way.
    bool file_is_temporary;
  };
  const Case cases[] = {
      {"no such directory", at("absent") / "out", writes("x"), WriteStep::CreateTemporary, ENOENT, false},
      {"a directory in the way", at("occupied"), writes("x"), WriteStep::Refused, EISDIR, false},
      {"the writer fails its stream", at("kept"),
       [](std::ostream& out) {
         out << "partial";
         // No system call has failed here, so there is no errno to pass on, and EIO is expected in
         // its place.
         out.setstate(std::ios::badbit);
       },
       WriteStep::Write, EIO, true},
      {"the writer runs out of memory", at("kept"),
       [](std::ostream& out) {
         out << "partial";
         throw std::bad_alloc();
       },
       WriteStep::Write, ENOMEM, true},
      {"a device, out of memory", "/dev/null", [](std::ostream&) { throw std::bad_alloc(); }, WriteStep::Write, ENOMEM,
       false},
      {"a full device", "/dev/full", writes(std::string(100'000, 'x')), WriteStep::Write, ENOSPC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto written = write_output(c.path, c.write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_EQ(written.error().error_number, c.error_number);
    EXPECT_EQ(written.error().target, c.path.string());
    if (c.file_is_temporary) {
      // The new file has no name while it is written, where the file system allows.
      const std::string hidden = (c.path.parent_path() / ("." + c.path.filename().string() + ".tmp-")).string();
      // For "kept" the accepted prefix is ".kept.tmp-" in the same directory; the rest of the name
      // is left open.
      EXPECT_TRUE(written.error().file == c.path.string() || written.error().file.starts_with(hidden))
          << written.error().file;
    } else {
      EXPECT_EQ(written.error().file, c.path.string());
    }
  }
  // Any other exception from the writer passes on, and takes the temporary file with it.
  EXPECT_THROW(write_output(at("kept"), [](std::ostream&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
  // Checked once for all the cases above: several of them wrote "partial" towards this same file
  // before they failed.
  EXPECT_EQ(read_file(at("kept")), "kept");
  EXPECT_TRUE(fs::is_directory(at("occupied") / "keep"));
  EXPECT_EQ(names(), (std::vector<std::string>{"kept", "occupied"}));
}

TEST_F(AtomicFile, RefusesATargetThatIsAnInputHoweverItIsNamed) {
  write_file(at("input"), "the input");
  write_file(at("other"), "the input");  // same bytes, another file
  fs::create_hard_link(at("input"), at("hard link"));
  fs::create_symlink("input", at("symbolic link"));
  // The first guarded file does not exist, so it is compared by path instead of by inode; it must
  // neither match nor end the search before the second is reached.
  const WriteOptions options{.guarded = {{at("absent"), "the input 'absent'"}, {at("input"), "the input 'input'"}}};
  // The hard link is recognised by its device and inode numbers, the symbolic link by following it
  // first.
  for (const fs::path& output : {at("input"), scratch_.path() / "." / "input", at("hard link"), at("symbolic link")}) {
    SCOPED_TRACE(output);
    const auto written = write_output(output, writes("overwritten"), options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, WriteStep::Guarded);
    // The refusal comes from a comparison, not from a failed system call, so there is no error
    // number.
    EXPECT_EQ(written.error().error_number, 0);
    EXPECT_EQ(written.error().file, at("input").string());  // which input, when there are several
    EXPECT_EQ(written.error().reason(), "it is the input 'input'");
  }
  EXPECT_EQ(read_file(at("input")), "the input");

  // Equal contents do not make it the input: its inode differs, so it may be replaced.
  EXPECT_TRUE(write_output(at("other"), writes("replaced"), options));
  EXPECT_EQ(read_file(at("other")), "replaced");
  EXPECT_EQ(names(), (std::vector<std::string>{"hard link", "input", "other", "symbolic link"}));
}

TEST_F(AtomicFile, WritesCharacterDevicesAndFifosInPlace) {
  ASSERT_TRUE(write_output("/dev/null", writes("discarded")));
  // A rename over the device would have left a regular file here.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const std::string payload(200'000, 'p');  // more than a pipe holds: the reader must run alongside
  // The reader has the FIFO open before the write starts: without one it is refused.
  auto received = testing::read_in_background(at("fifo"));
  EXPECT_TRUE(write_output(at("fifo"), writes(payload)));
  // get() waits for the reader, which stops when the writer closes the FIFO, or after 30 seconds
  // with nothing to read; a text cut short then fails the comparison.
  EXPECT_EQ(received.get(), payload);
  EXPECT_TRUE(fs::is_fifo(at("fifo")));
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo"}));
}

TEST_F(AtomicFile, ReplacesTheFinalTargetOfSymbolicLinksAndKeepsTheLinks) {
  fs::create_directories(at("real"));
  write_file(at("real") / "target", "old");
  fs::create_symlink("target", at("real") / "second");  // relative to the link's own directory
  fs::create_symlink(at("real") / "second", at("first"));
  // The directory exists but the file does not, so following the link stops at a missing path,
  // which the write then creates.
  fs::create_symlink("real/not yet", at("dangling"));

  ASSERT_TRUE(write_output(at("first"), writes("new")));
  EXPECT_EQ(read_file(at("real") / "target"), "new");
  // Had the write replaced a link instead of its target, read_symlink() would throw on the regular
  // file found there.
  EXPECT_EQ(fs::read_symlink(at("first")), at("real") / "second");
  EXPECT_EQ(fs::read_symlink(at("real") / "second"), "target");

  ASSERT_TRUE(write_output(at("dangling"), writes("created")));
  EXPECT_EQ(read_file(at("real") / "not yet"), "created");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));

  fs::create_symlink("loop b", at("loop a"));
  fs::create_symlink("loop a", at("loop b"));
  const auto looped = write_output(at("loop a"), writes("x"));
  ASSERT_FALSE(looped);
  // The two links lead to each other, so the search ends by its count: after 40 links followed,
  // the next one gives ELOOP. The error names the path that was asked for, not the link where the
  // count ran out.
  EXPECT_EQ(looped.error().step, WriteStep::FollowLink);
  EXPECT_EQ(looped.error().error_number, ELOOP);
  EXPECT_EQ(looped.error().file, at("loop a").string());

  // names() does not look into "real", where a temporary file beside the final target would be
  // left, so it is listed separately.
  std::vector<std::string> in_real;
  for (const auto& entry : fs::directory_iterator(at("real"))) in_real.push_back(entry.path().filename());
  std::ranges::sort(in_real);
  EXPECT_EQ(in_real, (std::vector<std::string>{"not yet", "second", "target"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "first", "loop a", "loop b", "real"}));
}

// Runs `body` with the process's standard output going to `file`.
template <typename Body>
void with_standard_output_in(const fs::path& file, Body body) {
  // Text that stdio still holds must go to the old standard output, or it would end up in the file
  // later.
  std::fflush(stdout);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Both descriptors are checked before dup2(), so a failure returns with standard output
  // untouched.
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);  // dup2 clears FD_CLOEXEC on the new descriptor, as standard output needs
  ::close(fd);
  // Standard output is restored only after this call, so the body has to return normally.
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

TEST_F(AtomicFile, DashIsStandardOutputOnlyWhenAskedFor) {
  with_standard_output_in(at("captured"), [&] {
    EXPECT_TRUE(write_output("-", writes("to stdout"), {.guarded = {}, .dash_is_standard_output = true}));
  });
  EXPECT_EQ(read_file(at("captured")), "to stdout");

  const fs::path previous = fs::current_path();
  // A plain "-" is a relative path, so the file lands in the current directory; the move keeps it
  // inside the scratch directory.
  fs::current_path(scratch_.path());
  const auto written = write_output("-", writes("a file named -"));
  fs::current_path(previous);
  EXPECT_TRUE(written);
  EXPECT_EQ(read_file(at("-")), "a file named -");
}

}  // namespace
}  // namespace zelk_files
