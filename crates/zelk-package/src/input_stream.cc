/*
 * Reads from a file descriptor it owns, and tells how much is left and whether the file has
 * changed. The status taken in the constructor is the yardstick for changes; it is empty for pipes
 * and other files that are not regular.
 */
#include "zelk/package/input_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelk_package {

namespace {

std::optional<struct stat> regular_file_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return info;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileInputStream::FileInputStream(int owned_fd) : fd_(owned_fd), opened_(regular_file_status(owned_fd)) {}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) {
    // A failed close of a read-only descriptor loses nothing; there is no one to tell.
    ::close(fd_);
  }
}

std::expected<std::size_t, std::error_code> FileInputStream::read_some(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    // A signal that arrives before any data ends read() with EINTR, which is no failure, so the
    // read is tried again.
    if (errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
}

std::optional<std::uint64_t> FileInputStream::known_size_left() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    return std::nullopt;
  }
  const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
  if (offset < 0) {
    return std::nullopt;
  }
  // An offset past the end leaves zero, not a negative size: 100 bytes at offset 120 give 100 -
  // 100 = 0.
  return static_cast<std::uint64_t>(info.st_size - std::min<off_t>(offset, info.st_size));
}

bool FileInputStream::changed_since_opened() {
  if (!opened_) {
    return false;
  }
  // A status that can no longer be read counts as a change.
  const auto now = regular_file_status(fd_);
  return !now || now->st_size != opened_->st_size || !same_time(now->st_mtim, opened_->st_mtim) ||
         !same_time(now->st_ctim, opened_->st_ctim);
}

int FileInputStream::regular_file_descriptor() { return opened_ ? fd_ : -1; }

}  // namespace zelk_package
