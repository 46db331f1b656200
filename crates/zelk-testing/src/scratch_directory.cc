/*
 * Gives a test a directory of its own, which is removed with everything in it when the object goes
 * away, and reads and writes whole files. write passes its bytes to write_text, and read goes
 * through read_file, which also works on paths outside the directory. Failed system calls throw
 * with the path in the message.
 */
#include "zelk/testing/scratch_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "system_failure.h"

namespace zelk_testing {

ScratchDirectory::ScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
  // root.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelk-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw system_failure("cannot make a scratch directory " + pattern, errno);
  }
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDirectory::write(std::string_view name, std::span<const std::byte> bytes) const {
  // The length travels with the view, so NUL bytes in the data are written like any others.
  return write_text(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::filesystem::path ScratchDirectory::write_text(std::string_view name, std::string_view text) const {
  const std::filesystem::path target = file(name);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw system_failure("cannot create " + target.string(), errno);
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // close may overwrite errno, so the reason is saved first.
      const int error = errno;
      ::close(fd);
      throw system_failure("cannot write " + target.string(), error);
    }
    // write may take only part: if 6 of 10 bytes went out, the next round sends the remaining 4.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    throw system_failure("cannot write " + target.string(), errno);
  }
  return target;
}

std::string ScratchDirectory::read(std::string_view name) const { return read_file(file(name)); }

std::string read_file(const std::filesystem::path& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw system_failure("cannot open " + source.string(), errno);
  }
  std::string contents;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw system_failure("cannot read " + source.string(), error);
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

}  // namespace zelk_testing
