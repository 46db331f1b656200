#include "zelk/files/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "output_target.h"
#include "zelk/files/checked_output.h"
#include "zelk/text/standard_streams.h"
#include "zelk/text/system_error_text.h"

namespace zelk_files {
namespace {

namespace fs = std::filesystem;

// Attempts at a free temporary name before the last error is told.
constexpr int NAME_ATTEMPTS = 100;
// Times a device or FIFO may turn into a regular file while it is opened.
constexpr int REEXAMINATIONS = 3;

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  // No entropy yet (early boot): the clock still differs between attempts.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15U ^ static_cast<std::uint64_t>(::getpid());
}

// ".NAME.tmp-XXXXXX" beside the target, NAME cut so that the whole fits in a
// directory entry even when the target's own name is as long as allowed;
// hidden, so that a glob for the outputs does not pick it up.
std::string temporary_name_beside(const std::string& target) {
  constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t SUFFIX = 6;
  const std::size_t slash = target.rfind('/');
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  name.resize(std::min(name.size(), std::size_t{NAME_MAX} - 1 - (4 + 1 + SUFFIX)));
  std::string suffix;
  for (std::uint64_t bits = random_bits(); suffix.size() < SUFFIX; bits /= LETTERS.size()) {
    suffix += LETTERS[bits % LETTERS.size()];
  }
  return fmt::format("{}/.{}.tmp-{}", directory_of(target), name, suffix);
}

// 0 or the errno of the first failure; EIO when `write` failed the stream
// itself, ENOMEM when it (or the stream's buffer) could not allocate memory.
int write_through(int fd, const std::function<void(std::ostream&)>& write) {
  try {
    CheckedOutput buffer(fd);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    if (const int error = buffer.finish(); error != 0) return error;
    return out ? 0 : EIO;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

std::expected<void, WriteError> out_of_memory(const fs::path& path) {
  return write_failure(WriteStep::Write, ENOMEM, path.string(), path.string());
}

}  // namespace

std::string WriteError::reason() const {
  if (!detail.empty() || error_number == 0) return detail;
  return zelk_text::system_error_text(std::error_code(error_number, std::system_category()));
}

std::string WriteError::system_reason() const {
  if (error_number == 0) return detail;
  return zelk_text::system_error_text(std::error_code(error_number, std::system_category()));
}

int standard_output_descriptor() { return zelk_text::standard_stream_was_closed(STDOUT_FILENO) ? -1 : STDOUT_FILENO; }

OutputFile::OutputFile(int fd, Kind kind, std::string target, std::string temporary)
    : fd_(fd), kind_(kind), target_(std::move(target)), temporary_(std::move(temporary)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      committed_(other.committed_),
      durable_(other.durable_),
      permissions_(other.permissions_) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0 && kind_ != Kind::Borrowed) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::expected<OutputFile, WriteError> OutputFile::open(const fs::path& path, const WriteOptions& options) try {
  if (options.dash_is_standard_output && path == "-") {
    const int fd = standard_output_descriptor();
    // A shell's `1<>FILE` opens an input for writing as standard output.
    if (const auto existing = status_of(fd)) {
      if (const GuardedFile* file = guarded_file_that_is(*existing, options.guarded)) {
        return write_failure(WriteStep::Guarded, 0, file->path, "-", "it is " + file->what);
      }
    }
    return OutputFile(fd, Kind::Borrowed, "-", "");
  }

  auto target = find_target(path.string(), options.guarded);
  // A device or FIFO that a regular file replaced while it was opened is
  // examined again, as that file is to be replaced, not written in place.
  for (int attempt = 0; target && target->status && !S_ISREG(target->status->st_mode); ++attempt) {
    auto opened = open_in_place(*target, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) return OutputFile(**opened, Kind::InPlace, target->path, "");
    if (attempt == REEXAMINATIONS) return write_failure(WriteStep::Open, EAGAIN, target->path, target->path);
    target = find_target(path.string(), options.guarded);
  }
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto refusal = replacing_refused(*target, options.noun)) return std::unexpected(std::move(*refusal));

  // Creating the new file now, in the target's directory, finds a missing
  // directory, a missing permission and a read-only file system before the
  // run rather than after it.
  const std::string directory = directory_of(target->path);
  const auto finishing = [&](OutputFile file) {
    file.durable_ = options.durable;
    file.permissions_ = options.permissions;
    return file;
  };
  if (const int fd = open_retrying(directory.c_str(), O_TMPFILE | O_WRONLY, 0666); fd >= 0) {
    return finishing(OutputFile(fd, Kind::Unnamed, target->path, ""));
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return write_failure(WriteStep::CreateTemporary, errno, target->path, target->path);
  }
  // A file system without unnamed files: a hidden name beside the target.
  int error = 0;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string temporary = temporary_name_beside(target->path);
    const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) return finishing(OutputFile(fd, Kind::Temporary, target->path, std::move(temporary)));
    error = errno;
    if (error != EEXIST) break;
  }
  return write_failure(WriteStep::CreateTemporary, error, target->path, target->path);
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory(path).error());
}

std::expected<void, WriteError> OutputFile::commit(const std::function<void(std::ostream&)>& write) try {
  if (committed_) return write_failure(WriteStep::Write, EBADF, target_, target_);
  committed_ = true;
  std::expected<void, WriteError> result;
  if (const int error = write_through(fd_, write); error != 0) {
    result = write_failure(WriteStep::Write, error, temporary_.empty() ? target_ : temporary_, target_);
  } else {
    result = put_in_place();
  }
  // Nothing is left beside the target once commit() has failed.
  if (!result) discard();
  return result;
} catch (const std::bad_alloc&) {
  discard();
  return out_of_memory(target_);
}

std::expected<void, WriteError> OutputFile::commit(std::span<const std::byte> contents) {
  return commit([&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  });
}

std::expected<void, WriteError> OutputFile::put_in_place() {
  if (kind_ == Kind::Borrowed) return {};
  if (kind_ == Kind::Unnamed || kind_ == Kind::Temporary) {
    const std::string& file = temporary_.empty() ? target_ : temporary_;
    if (permissions_ != 0 && ::fchmod(fd_, permissions_) != 0)
      return write_failure(WriteStep::Write, errno, file, target_);
    if (durable_ && ::fsync(fd_) != 0) return write_failure(WriteStep::Write, errno, file, target_);
  }
  if (kind_ == Kind::Unnamed) {
    // Named beside the target under a short name, then renamed over it: the
    // file has a name only once it is whole.
    const std::string descriptor = fmt::format("/proc/self/fd/{}", fd_);
    int error = EEXIST;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == EEXIST; ++attempt) {
      std::string temporary = temporary_name_beside(target_);
      if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = std::move(temporary);
        error = 0;
      } else {
        error = errno;
      }
    }
    if (error != 0) return write_failure(WriteStep::Rename, error, target_, target_);
  }
  if (::close(std::exchange(fd_, -1)) != 0) {
    return write_failure(WriteStep::Close, errno, temporary_.empty() ? target_ : temporary_, target_);
  }
  if (kind_ == Kind::InPlace) return {};
  if (auto refusal = replaced_meanwhile(target_)) return std::unexpected(std::move(*refusal));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return write_failure(WriteStep::Rename, errno, temporary_, target_);
  }
  temporary_.clear();
  return {};
}

std::expected<void, WriteError> write_output(const fs::path& path, const std::function<void(std::ostream&)>& write,
                                             const WriteOptions& options) {
  auto file = OutputFile::open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->commit(write);
}

std::expected<void, WriteError> write_output(const fs::path& path, std::span<const std::byte> contents,
                                             const WriteOptions& options) {
  auto file = OutputFile::open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->commit(contents);
}

std::expected<void, WriteError> create_if_missing(const fs::path& path, const WriteOptions& options) try {
  const auto target = find_target(path.string(), options.guarded);
  if (!target) return std::unexpected(target.error());
  const auto opened = open_in_place(*target, true);
  if (!opened) return std::unexpected(opened.error());
  ::close(**opened);
  return {};
} catch (const std::bad_alloc&) {
  return out_of_memory(path);
}

}  // namespace zelk_files
