#include "output_target.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_files {
namespace {

namespace fs = std::filesystem;

// As many as the kernel follows before it gives up with ELOOP.
constexpr int MAX_LINKS = 40;

// The file that `path` leads to through any symbolic links; `path` itself when
// it is no link (or cannot be examined: the steps after this report why). A
// dangling link leads to the file it names, which is then created.
std::expected<std::string, WriteError> final_target(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (links == MAX_LINKS) return write_failure(WriteStep::FollowLink, ELOOP, path, current);
    std::string destination(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    ssize_t length = 0;
    while ((length = ::readlink(current.c_str(), destination.data(), destination.size())) >= 0 &&
           static_cast<std::size_t>(length) == destination.size()) {
      destination.resize(destination.size() * 2);  // the link grew since lstat
    }
    if (length < 0) return write_failure(WriteStep::FollowLink, errno, current, current);
    destination.resize(static_cast<std::size_t>(length));
    // A relative destination is relative to the link's directory; an absolute one replaces it.
    current = (fs::path(current).parent_path() / destination).string();
  }
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

const GuardedFile* guarded_file_at(const std::string& target, const std::optional<struct stat>& at_target,
                                   std::span<const GuardedFile> guarded) {
  for (const GuardedFile& file : guarded) {
    const auto at_guard = status_of(file.path);
    if (at_target && at_guard) {
      if (same_file(*at_target, *at_guard)) return &file;
      continue;
    }
    // Either is missing: compare where the paths lead, so that a report is
    // not made where a lock file is about to be.
    std::error_code target_error;
    std::error_code guard_error;
    const fs::path one = fs::weakly_canonical(target, target_error);
    const fs::path other = fs::weakly_canonical(file.path, guard_error);
    if (!target_error && !guard_error && one == other) return &file;
  }
  return nullptr;
}

bool may_be_written(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

const char* kind_name(mode_t mode) {
  return S_ISREG(mode)    ? "a regular file"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISDIR(mode)  ? "a directory"
         : S_ISBLK(mode)  ? "a block device"
                          : "of an unknown type";
}

// What writing there gives where a system call tells: open() on a socket
// fails with ENXIO, and a rename over a directory with EISDIR. A block
// device would be written or renamed over without a word.
int refusal_error_number(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  if (S_ISSOCK(mode)) return ENXIO;
  return 0;
}

// A FIFO is written where a process reads it, and is refused below when
// none does, so the kinds named here stay the ones that are always written.
std::unexpected<WriteError> refused_kind(mode_t mode, const std::string& target) {
  return write_failure(WriteStep::Refused, refusal_error_number(mode), target, target,
                       fmt::format("it is {}, not a regular file or a character device", kind_name(mode)));
}

// Whether this process may replace another user's file in a sticky folder:
// CAP_FOWNER, as root usually has.
bool may_replace_others_files() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1U << CAP_FOWNER)) != 0;
}

}  // namespace

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::unexpected<WriteError> write_failure(WriteStep step, int error_number, std::string file, std::string target,
                                          std::string detail) {
  return std::unexpected(WriteError{step, error_number, std::move(file), std::move(target), std::move(detail)});
}

std::optional<struct stat> status_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<struct stat> status_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return info;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<OutputTarget, WriteError> find_target(const std::string& path, std::span<const GuardedFile> guarded) {
  auto target = final_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  OutputTarget found;
  found.status = status_of(*target);  // before the path is moved from
  found.path = std::move(*target);
  if (const GuardedFile* file = guarded_file_at(found.path, found.status, guarded)) {
    return write_failure(WriteStep::Guarded, 0, file->path, found.path, "it is " + file->what);
  }
  if (found.status && !may_be_written(found.status->st_mode)) return refused_kind(found.status->st_mode, found.path);
  return found;
}

const GuardedFile* guarded_file_that_is(const struct stat& status, std::span<const GuardedFile> guarded) {
  for (const GuardedFile& file : guarded) {
    const auto at_guard = status_of(file.path);
    if (at_guard && same_file(status, *at_guard)) return &file;
  }
  return nullptr;
}

std::expected<std::optional<int>, WriteError> open_in_place(const OutputTarget& target, bool create) {
  // O_NONBLOCK: a FIFO without a reader fails at once with ENXIO instead of
  // waiting for one, and a device that is not ready cannot hold the open.
  const int fd = open_retrying(target.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == ENXIO && target.status && S_ISFIFO(target.status->st_mode)) {
      return write_failure(WriteStep::Refused, 0, target.path, target.path,
                           "it is a FIFO that no process has open for reading");
    }
    return write_failure(WriteStep::Open, error, target.path, target.path);
  }
  // Made or replaced between the examination and the open: judged again.
  if (const auto opened = status_of(fd); opened && !may_be_written(opened->st_mode)) {
    ::close(fd);
    return refused_kind(opened->st_mode, target.path);
  } else if (opened && S_ISREG(opened->st_mode) && !create) {
    ::close(fd);
    return std::nullopt;
  }
  // The writes wait for a slow reader or device rather than failing with EAGAIN.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<WriteError> replaced_meanwhile(const std::string& target) {
  struct stat now {};
  if (::lstat(target.c_str(), &now) != 0 || S_ISREG(now.st_mode) || S_ISLNK(now.st_mode)) return std::nullopt;
  return write_failure(WriteStep::Refused, 0, target, target,
                       fmt::format("it became {} while the output was written", kind_name(now.st_mode)))
      .error();
}

std::optional<WriteError> replacing_refused(const OutputTarget& target, std::string_view noun) {
  if (!target.status) return std::nullopt;
  const auto folder = status_of(directory_of(target.path));
  const uid_t me = ::geteuid();
  if (!folder || (folder->st_mode & S_ISVTX) == 0 || target.status->st_uid == me || folder->st_uid == me ||
      may_replace_others_files()) {
    return std::nullopt;
  }
  std::string owner = fmt::format("uid {}", target.status->st_uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 1024> names{};
  if (::getpwuid_r(target.status->st_uid, &entry, names.data(), names.size(), &found) == 0 && found != nullptr) {
    owner += fmt::format(" ({})", zelk_text::shown(found->pw_name));
  }
  return write_failure(WriteStep::Refused, EPERM, target.path, target.path,
                       fmt::format("{}: {} is there already, which belongs to {}, in a folder where only a file's "
                                   "owner may replace it (sticky, mode {:04o})",
                                   zelk_text::system_error_text(std::error_code(EPERM, std::system_category())), noun,
                                   owner, folder->st_mode & 07777))
      .error();
}

}  // namespace zelk_files
