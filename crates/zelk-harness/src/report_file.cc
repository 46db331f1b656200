#include "report_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_harness {
namespace {

std::string error_text(int error) {
  return zelk_text::system_error_text(std::error_code(error, std::system_category()));
}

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

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a report cannot be written to, by its file type; nothing for a
// regular file or a character device.
std::optional<std::string> refused_type(mode_t mode) {
  if (S_ISREG(mode) || S_ISCHR(mode)) return std::nullopt;
  const char* const what = S_ISFIFO(mode)   ? "a FIFO"
                           : S_ISSOCK(mode) ? "a socket"
                           : S_ISDIR(mode)  ? "a directory"
                           : S_ISBLK(mode)  ? "a block device"
                                            : "of an unknown type";
  return fmt::format("it is {}, not a regular file or a character device", what);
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

// A short name beside the report that nothing else uses: short, so that a
// report whose own name is as long as the system allows still has one.
std::string temporary_name_beside(const std::string& target) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{}/.junit-{:08x}.tmp", directory_of(target), generator() & 0xffffffffU);
}

// Checks what is at `path` before a report or status file is opened there:
// a guarded file, or a type that must not be written.
std::optional<std::string> refused(const std::string& path, std::span<const GuardedFile> guarded) {
  if (auto what = guarded_file_at(path, guarded)) return fmt::format("it is {}", *what);
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) return refused_type(existing.st_mode);
  return std::nullopt;
}

// Whether this process may replace another user's file in a sticky folder:
// CAP_FOWNER, as root usually has.
bool may_replace_others_files() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1U << CAP_FOWNER)) != 0;
}

// What the final rename over `target` will be refused for, found before the
// run: in a sticky folder (/tmp, /run/lock) only the file's owner, the
// folder's owner or a process with CAP_FOWNER may replace a file; the
// report would be written in full and then lost.
std::optional<std::string> replacing_refused(const std::string& target) {
  struct stat file {};
  struct stat folder {};
  if (::lstat(target.c_str(), &file) != 0 || ::stat(directory_of(target).c_str(), &folder) != 0) return std::nullopt;
  const uid_t me = ::geteuid();
  if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == me || folder.st_uid == me || may_replace_others_files()) {
    return std::nullopt;
  }
  std::string owner = fmt::format("uid {}", file.st_uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 1024> names{};
  if (::getpwuid_r(file.st_uid, &entry, names.data(), names.size(), &found) == 0 && found != nullptr) {
    owner += fmt::format(" ({})", zelk_text::shown(found->pw_name));
  }
  return fmt::format(
      "{}: a report is there already, which belongs to {}, in a folder where only a file's owner may replace it "
      "(sticky, mode {:04o})",
      error_text(EPERM), owner, folder.st_mode & 07777);
}

}  // namespace

std::optional<std::string> guarded_file_at(const std::string& path, std::span<const GuardedFile> guarded) {
  struct stat at_path {};
  const bool exists = ::stat(path.c_str(), &at_path) == 0;
  for (const GuardedFile& file : guarded) {
    struct stat at_guard {};
    if (exists && ::stat(file.path.c_str(), &at_guard) == 0) {
      if (at_guard.st_dev == at_path.st_dev && at_guard.st_ino == at_path.st_ino) return file.what;
      continue;
    }
    // Either is missing: compare where the paths lead.
    std::error_code error;
    const auto one = std::filesystem::weakly_canonical(path, error);
    const auto other = std::filesystem::weakly_canonical(file.path, error);
    if (!error && one == other) return file.what;
  }
  return std::nullopt;
}

std::expected<ReportFile, std::string> ReportFile::open(const std::string& path, std::span<const GuardedFile> guarded) {
  const std::string target = resolved(path);
  if (auto why = refused(target, guarded)) return std::unexpected(std::move(*why));
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISCHR(existing.st_mode)) {
    // A terminal or /dev/null: written in place. O_NONBLOCK keeps a device
    // that is not ready from holding the open; it is cleared for the writes.
    const int fd = open_retrying(target.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(error_text(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return ReportFile(fd, Kind::InPlace, target, "");
  }

  if (auto why = replacing_refused(target)) return std::unexpected(std::move(*why));
  const std::string directory = directory_of(target);
  if (const int fd = open_retrying(directory.c_str(), O_TMPFILE | O_WRONLY, 0666); fd >= 0) {
    return ReportFile(fd, Kind::Unnamed, target, "");
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(error_text(errno));
  }
  // A file system without unnamed files: a short name beside the report.
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = temporary_name_beside(target);
    const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) return ReportFile(fd, Kind::Temporary, target, std::move(temporary));
    error = errno;
    if (error != EEXIST) break;
  }
  return std::unexpected(error_text(error));
}

ReportFile::ReportFile(int fd, Kind kind, std::string target, std::string temporary)
    : fd_(fd), kind_(kind), target_(std::move(target)), temporary_(std::move(temporary)) {}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())) {}

ReportFile::~ReportFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

std::expected<void, std::string> ReportFile::commit(std::string_view content) {
  int error = write_all(fd_, content);
  if (error == 0 && kind_ == Kind::Unnamed) {
    // Named beside the report under a short name, then renamed over it: the
    // one moment a name exists before the report is whole is none.
    const std::string descriptor = fmt::format("/proc/self/fd/{}", fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temporary = temporary_name_beside(target_);
      if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(temporary);
        break;
      }
      if (errno != EEXIST) {
        error = errno;
        break;
      }
    }
  }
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
  if (error != 0) return std::unexpected(error_text(error));
  return {};
}

std::expected<void, std::string> create_status_file(const std::string& path, std::span<const GuardedFile> guarded) {
  if (auto why = refused(path, guarded)) return std::unexpected(std::move(*why));
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (fd == -1) return std::unexpected(error_text(errno));
  // Made between the check and the open: refused all the same.
  struct stat opened {};
  std::optional<std::string> why;
  if (::fstat(fd, &opened) == 0) why = refused_type(opened.st_mode);
  ::close(fd);
  if (why) return std::unexpected(std::move(*why));
  return {};
}

}  // namespace zelk_harness
