/*
 * Prepares the new contents under a temporary name, so that the closing rename is the one step
 * that touches the target. The order is create, set permissions, write, close, rename. A failure
 * at a step after creation goes through one cleanup path, which removes the temporary file and
 * hands back the error.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zelk/text/quoted.h"

namespace zelk_emulator {
namespace {

// write() may accept fewer bytes than asked, so the loop drops what was taken and goes on: of 10
// bytes with 4 written, the next call gets the last 6. Empty contents succeed without a call.
std::expected<void, EmulatorError> write_all(int fd, std::span<const std::byte> contents, const std::string& what) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      // Interrupted by a signal before any byte was written, so the same span is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(EmulatorError::io("write " + what, errno));
    }
    contents = contents.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

mode_t file_creation_mode() {
  const mode_t mask = ::umask(0);  // reading the umask means setting it; put it straight back
  ::umask(mask);
  // With a umask of 022 this gives 0644.
  return 0666 & ~mask;
}

}  // namespace

std::expected<void, EmulatorError> replace_file_atomically(const std::string& path,
                                                           std::span<const std::byte> contents) {
  // mkostemp replaces the six X in place, so it needs a writable, NUL-terminated buffer with the X
  // at its end.
  std::vector<char> temporary(path.begin(), path.end());
  for (const char c : std::string_view(".tmp-XXXXXX")) temporary.push_back(c);
  temporary.push_back('\0');

  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(EmulatorError::io(
        "create a temporary file beside " + zelk_text::quoted(path, zelk_text::QuoteStyle::Bytes), errno));
  }
  const std::string temporary_name = zelk_text::quoted(temporary.data(), zelk_text::QuoteStyle::Bytes);
  // Takes a finished error because unlink may itself change errno.
  auto fail = [&](EmulatorError error) -> std::expected<void, EmulatorError> {
    ::unlink(temporary.data());
    return std::unexpected(std::move(error));
  };

  // mkostemp creates the file readable and writable by its owner alone, and the rename would carry
  // that mode over to the target.
  if (::fchmod(fd, file_creation_mode()) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(EmulatorError::io("set the permissions of " + temporary_name, error));
  }
  if (auto written = write_all(fd, contents, temporary_name); !written) {
    ::close(fd);
    return fail(written.error());
  }
  // close can report a write error that came late, so it has to succeed before the rename. The
  // descriptor is not closed a second time on failure.
  if (::close(fd) != 0) return fail(EmulatorError::io("close " + temporary_name, errno));
  if (std::rename(temporary.data(), path.c_str()) != 0) {
    return fail(EmulatorError::io(
        "rename " + temporary_name + " to " + zelk_text::quoted(path, zelk_text::QuoteStyle::Bytes), errno));
  }
  return {};
}

}  // namespace zelk_emulator
