/*
 * Checks the opening and reading of profile files against real kernel objects: regular files,
 * directories, FIFOs, sockets, pipes, devices and /proc. Opening is tested for the error it
 * returns, either a system error or a file type, and for the state of the descriptor it leaves
 * behind. The streams are then drained through one helper that reads in small pieces until a read
 * returns zero bytes. The size a stream reports is compared with its offset before, between and
 * after reads, and an in-memory stream is held to the same reading contract.
 */
#include "zelk/package/input_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "profile_fixture.h"
#include "zelk/testing/child_as.h"
#include "zelk/testing/memory_input_stream.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using zelk_testing::ScratchDirectory;

Bytes bytes_of(std::string_view text) {
  Bytes out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// Reads until a call returns 0 bytes. The small default chunk forces several calls: 13 bytes take
// at least four reads and one more that finds the end. `chunk` must not exceed the 64 bytes of the
// buffer, or first() is out of range.
std::string read_all(InputStream& stream, std::size_t chunk = 4) {
  std::string out;
  std::array<std::byte, 64> buffer;
  for (;;) {
    const auto got = stream.read_some(std::span(buffer).first(chunk));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
    // string. A failed read is recorded here and then ends the loop with what was read so far.
    EXPECT_TRUE(got.has_value());
    if (!got || *got == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

std::string os_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// A plain read-only open of a FIFO waits for a writer, and none ever comes here, so an opener that
// blocked would hang this test instead of failing it.
TEST(OpenProfileFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ScratchDirectory dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A UNIX socket bound at a path: open() on it fails with ENXIO.
  const auto socket_path = dir.path() / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated. A longer path
  // would be cut and the socket bound elsewhere, so the scratch path has to be short.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::filesystem::path path;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {dir.path() / "missing" / "below", "No such file or directory (os error 2)"},
      {dir.path(), "not a regular file (it is a directory)"},
      {fifo, "not a regular file (it is a FIFO)"},
      {"/dev/null", "not a regular file (it is a character device)"},
      {socket_path, os_text(ENXIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = open_profile_file(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().diagnostic(), c.diagnostic);
  }
  ::close(sock);
}

TEST(OpenProfileFile, ReportsTheSystemErrorAndTheFileType) {
  const auto missing = open_profile_file("/nonexistent/profile.capnp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(missing.error().file_type());

  const auto device = open_profile_file("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().file_type(), OpenError::FileType::CharacterDevice);
  EXPECT_FALSE(device.error().system_error());
  // Built directly, so the wording is covered without needing a block device on the machine.
  EXPECT_EQ(OpenError::not_regular(OpenError::FileType::BlockDevice).diagnostic(),
            "not a regular file (it is a block device)");
  EXPECT_EQ(OpenError::not_regular(OpenError::FileType::Unknown).diagnostic(),
            "not a regular file (it is of unknown type)");
}

TEST(OpenProfileFile, RefusesAnUnreadableFile) {
  ScratchDirectory dir;
  // Another user must be able to pass through the directory. Otherwise the directory would give
  // the same "Permission denied" and the file's own mode would go untested.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto file = dir.write("secret", bytes_of("x"));
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const auto open_it = [&] {
    const auto opened = open_profile_file(file);
    return opened ? std::string("opened") : opened.error().diagnostic();
  };
  // Root reads a file whatever its mode: another user tries it then.
  const std::optional<std::string> refused =
      ::geteuid() == 0 ? zelk_testing::as_user(zelk_testing::OTHER_UID, zelk_testing::OTHER_GID, open_it) : open_it();
  // Only as_user can leave this empty, as open_it always returns a string.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "Permission denied (os error 13)");
}

TEST(OpenProfileFile, ReadsARegularFileToItsEndAndClosesItWhenDropped) {
  ScratchDirectory dir;
  const auto file = dir.write("profile", bytes_of("profile bytes"));
  auto opened = open_profile_file(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
  EXPECT_EQ(read_all(**opened), "profile bytes");

  // The descriptor is the lowest free one while the stream lives, and free again after it.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  // Takes the number `probe` had, because the first stream still holds its own descriptor and
  // nothing else is opened in between. The fcntl calls below rely on that.
  auto second = open_profile_file(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(::fcntl(probe, F_GETFD), FD_CLOEXEC) << "opened with O_CLOEXEC";
  EXPECT_EQ(::fcntl(probe, F_GETFL) & O_NONBLOCK, 0) << "O_NONBLOCK cleared after the check";
  second->reset();
  EXPECT_EQ(::fcntl(probe, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileInputStream, KnowsTheSizeLeftOfARegularFileFromItsOffset) {
  ScratchDirectory dir;
  const auto file = dir.write("data", bytes_of("0123456789"));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileInputStream stream(fd);
  EXPECT_EQ(stream.known_size_left(), 10u);
  std::array<std::byte, 2> two;
  ASSERT_EQ(stream.read_some(two), 2u);
  EXPECT_EQ(stream.known_size_left(), 8u);
  // Cut to 1 byte, not 0: the offset is 2, so a plain subtraction would wrap around, while an
  // empty file would report no size at all.
  ASSERT_EQ(::truncate(file.c_str(), 1), 0);
  EXPECT_EQ(stream.known_size_left(), 0u) << "an offset past a shortened end leaves nothing";
  EXPECT_EQ(read_all(stream), "");
}

TEST(FileInputStream, KnowsNoSizeOfAPipeOrAnEmptyRegularFileButReadsThem) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Five bytes fit in the pipe's buffer, so the write returns before anyone reads. The write end
  // is closed before draining, or read_all would wait for more instead of seeing the end.
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  FileInputStream pipe(fds[0]);
  EXPECT_FALSE(pipe.known_size_left());
  EXPECT_EQ(read_all(pipe), "piped");

  // Files under /proc have size 0 and still hold bytes.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileInputStream proc(fd);
  EXPECT_FALSE(proc.known_size_left());
  EXPECT_FALSE(read_all(proc).empty());
}

TEST(FileInputStream, ReturnsTheSystemErrorOfAFailedRead) {
  ScratchDirectory dir;
  // A directory can be opened read-only but not read, which gives a failing read on a valid
  // descriptor. open_profile_file would refuse it earlier.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileInputStream stream(fd);
  std::array<std::byte, 4> buffer;
  const auto got = stream.read_some(buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::error_code(EISDIR, std::system_category()));
}

TEST(MemoryInputStream, DeliversAtMostMaxReadAndTellsItsSizeOnlyWhenAsked) {
  using zelk_testing::MemoryInputStream;
  const Bytes bytes = bytes_of("abcdefg");
  MemoryInputStream chunked(bytes, 3);
  std::array<std::byte, 16> buffer;
  // The limit of 3 wins over the 16-byte buffer. Of 7 bytes 4 are left, which read_all gets as 3,
  // then 1, then 0.
  EXPECT_EQ(chunked.read_some(buffer), 3u);
  EXPECT_EQ(chunked.known_size_left(), 4u);
  EXPECT_EQ(read_all(chunked, 16), "defg");
  EXPECT_EQ(chunked.position(), 7u);
  EXPECT_EQ(chunked.known_size_left(), 0u);

  // With SIZE_MAX the stream sets no limit of its own, so read_all's chunk of 4 decides: 4, then
  // 3, then 0.
  MemoryInputStream piped(bytes, SIZE_MAX, MemoryInputStream::SizeKnown::No);
  EXPECT_FALSE(piped.known_size_left());
  EXPECT_EQ(read_all(piped), "abcdefg");
}

}  // namespace
}  // namespace zelk_package
