#include "child_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

namespace zelk_process {
namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// One pipe: a read end that never blocks (the child's end, shared with it,
// keeps blocking writes).
std::error_code make_pipe(int& read_end, int& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  read_end = fds[0];
  write_end = fds[1];
  if (::fcntl(read_end, F_SETFL, O_NONBLOCK) != 0) return last_error();
  return {};
}

// Reads what is there, once, and passes it on. False at end of file or on an
// error other than "nothing yet".
bool read_some(int fd, ChildStream stream, const OutputSink& sink) {
  std::array<char, READ_SIZE> buffer;
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got > 0) {
    sink(stream, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    return true;
  }
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

// Passes on the bytes `fd` holds now and no more, so that a process still
// writing to it cannot keep this going.
void drain_held(int fd, ChildStream stream, const OutputSink& sink) {
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0) return;
  std::size_t left = static_cast<std::size_t>(std::max(held, 0));
  while (left > 0) {
    std::array<char, READ_SIZE> buffer;
    const ssize_t got = ::read(fd, buffer.data(), std::min(left, buffer.size()));
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    sink(stream, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::expected<ChildPipes, std::error_code> ChildPipes::open() {
  ChildPipes pipes;
  if (const std::error_code error = make_pipe(pipes.out_read_, pipes.out_write_)) return std::unexpected(error);
  if (const std::error_code error = make_pipe(pipes.err_read_, pipes.err_write_)) return std::unexpected(error);
  return pipes;
}

ChildPipes::ChildPipes(ChildPipes&& other) noexcept
    : out_read_(std::exchange(other.out_read_, -1)),
      out_write_(std::exchange(other.out_write_, -1)),
      err_read_(std::exchange(other.err_read_, -1)),
      err_write_(std::exchange(other.err_write_, -1)) {}

ChildPipes::~ChildPipes() {
  close_child_ends();
  close_read_ends();
}

void ChildPipes::close_child_ends() {
  close_fd(out_write_);
  close_fd(err_write_);
}

void ChildPipes::close_read_ends() {
  close_fd(out_read_);
  close_fd(err_read_);
}

std::error_code ChildPipes::pass_on_until_ended(int pidfd, const OutputSink& sink) {
  // Entries 1 and 2 drop out (fd -1, which poll skips) at end of file.
  std::array<pollfd, 3> watched = {{{.fd = pidfd, .events = POLLIN, .revents = 0},
                                    {.fd = out_read_, .events = POLLIN, .revents = 0},
                                    {.fd = err_read_, .events = POLLIN, .revents = 0}}};
  constexpr ChildStream STREAMS[] = {ChildStream::Stdout, ChildStream::Stderr};
  std::error_code error;
  for (bool ended = false; !ended;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].fd >= 0 && watched[i].revents != 0 && !read_some(watched[i].fd, STREAMS[i - 1], sink)) {
        watched[i].fd = -1;
      }
    }
    ended = watched[0].revents != 0;
  }
  if (!error) {
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].fd >= 0) drain_held(watched[i].fd, STREAMS[i - 1], sink);
    }
  }
  close_read_ends();
  return error;
}

}  // namespace zelk_process
