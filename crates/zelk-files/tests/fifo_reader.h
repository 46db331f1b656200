// A process that reads a FIFO, as a CI step's `cat` does: it has the FIFO
// open before the writer comes, and reads until the writer closes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>

namespace zelk_files::testing {

// Opens `fifo` for reading now and reads it on another thread; the future
// holds all that was read once the writer has closed it. read() gives 0 on a
// FIFO that no writer has opened yet, so the reader waits in poll(), which
// tells of a hang-up only after a writer came and went.
inline std::future<std::string> read_in_background(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return std::async(std::launch::async, [fd] {
    std::string text;
    std::array<char, 4096> chunk{};
    // A generous bound that only a broken writer reaches: the test then fails rather than hangs.
    constexpr int WAIT_MS = 30'000;
    for (pollfd ready{.fd = fd, .events = POLLIN, .revents = 0}; fd >= 0 && ::poll(&ready, 1, WAIT_MS) > 0;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    if (fd >= 0) ::close(fd);
    return text;
  });
}

}  // namespace zelk_files::testing
