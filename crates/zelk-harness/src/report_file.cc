#include "report_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace zelk_harness {
namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A symbolic link at the path stands for the file it names, which is the one
// to replace; a dangling one is written through, as before.
std::string resolved(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
    if (target) {
      return target.get();
    }
  }
  return path;
}

int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

std::expected<ReportFile, int> ReportFile::open(const std::string& path) {
  const std::string target = resolved(path);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists || S_ISREG(existing.st_mode)) {
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temporary = attempt == 0 ? fmt::format("{}.{}.partial", target, ::getpid())
                                           : fmt::format("{}.{}-{}.partial", target, ::getpid(), attempt);
      const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        return ReportFile(fd, target, std::move(temporary));
      }
      error = errno;
      if (error != EEXIST) break;
    }
    if (!exists) {
      return std::unexpected(error);
    }
  }
  // Not created with O_TRUNC: the old content stays until commit().
  const int fd = open_retrying(target.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  return ReportFile(fd, target, "");
}

ReportFile::ReportFile(int fd, std::string target, std::string temporary)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temporary_(std::move(other.temporary_)) {
  other.temporary_.clear();
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

int ReportFile::commit(std::string_view content) {
  if (temporary_.empty()) {
    struct stat info {};
    // Only a regular file can be truncated; a device or FIFO is just written.
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) {
      return errno;
    }
  }
  int error = write_all(fd_, content);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && !temporary_.empty()) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = errno;
    } else {
      temporary_.clear();
    }
  }
  return error;
}

}  // namespace zelk_harness
