#include "zelk/text/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelk_text {

int open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: it stands for a standard stream, which the programs
    // this one starts inherit on purpose. Every lower descriptor is open, so
    // the lowest free one is `fd`.
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1) return errno;
  }
  return 0;
}

}  // namespace zelk_text
