#include "zelk/text/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelk_text {
namespace {

// Bit fd set: descriptor fd was closed when the program started. Written once,
// first thing in main, before any thread exists.
unsigned closed_at_start = 0;

}  // namespace

int open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed_at_start |= 1U << fd;
    // Not close-on-exec: it stands for a standard stream, which the programs
    // this one starts inherit on purpose. Every lower descriptor is open, so
    // the lowest free one is `fd`.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1) return errno;
  }
  return 0;
}

bool standard_stream_was_closed(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (closed_at_start & (1U << fd)) != 0;
}

}  // namespace zelk_text
