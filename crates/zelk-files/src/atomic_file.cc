#include "zelk/files/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "zelk/files/checked_output.h"
#include "zelk/text/standard_streams.h"

namespace zelk_files {
namespace {

namespace fs = std::filesystem;

// As many as the kernel follows before it gives up with ELOOP.
constexpr int MAX_LINKS = 40;

std::unexpected<WriteError> failure(WriteStep step, int error_number, std::string file, std::string target) {
  return std::unexpected(WriteError{step, error_number, std::move(file), std::move(target)});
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

// The input that `target` is (same device and inode), if any.
const fs::path* input_that_is(const struct stat& target, const std::vector<fs::path>& inputs) {
  for (const fs::path& input : inputs) {
    const auto status = status_of(input.string());
    if (status && status->st_dev == target.st_dev && status->st_ino == target.st_ino) return &input;
  }
  return nullptr;
}

// The file that `path` leads to through any symbolic links; `path` itself when
// it is no link (or cannot be examined: the steps after this report why).
std::expected<std::string, WriteError> final_target(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (links == MAX_LINKS) return failure(WriteStep::FollowLink, ELOOP, path, current);
    std::string destination(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    ssize_t length = 0;
    while ((length = ::readlink(current.c_str(), destination.data(), destination.size())) >= 0 &&
           static_cast<std::size_t>(length) == destination.size()) {
      destination.resize(destination.size() * 2);  // the link grew since lstat
    }
    if (length < 0) return failure(WriteStep::FollowLink, errno, current, current);
    destination.resize(static_cast<std::size_t>(length));
    // A relative destination is relative to the link's directory; an absolute one replaces it.
    current = (fs::path(current).parent_path() / destination).string();
  }
}

mode_t usual_file_mode() {
  const mode_t mask = ::umask(0);  // reading the umask means setting it; put it straight back
  ::umask(mask);
  return 0666 & ~mask;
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

// A descriptor being written, closed on every way out (an exception from the
// writer included); a temporary file is removed too unless it was renamed
// into place, so that nothing is left behind.
class OutputFile {
 public:
  OutputFile(int fd, const std::string* temporary) : fd_(fd), temporary_(temporary) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (temporary_ != nullptr) ::unlink(temporary_->c_str());
  }

  int fd() const { return fd_; }
  // 0, or the errno of a failed close.
  int close() {
    const int closed = ::close(std::exchange(fd_, -1));
    return closed == 0 ? 0 : errno;
  }
  void renamed() { temporary_ = nullptr; }

 private:
  int fd_;
  const std::string* temporary_;
};

std::expected<void, WriteError> write_in_place(const std::string& target,
                                               const std::function<void(std::ostream&)>& write) {
  OutputFile file(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), nullptr);
  if (file.fd() < 0) return failure(WriteStep::Open, errno, target, target);
  if (const int error = write_through(file.fd(), write); error != 0) {
    return failure(WriteStep::Write, error, target, target);
  }
  if (const int error = file.close(); error != 0) return failure(WriteStep::Close, error, target, target);
  return {};
}

std::expected<void, WriteError> replace_atomically(const std::string& target,
                                                   const std::function<void(std::ostream&)>& write) {
  std::string temporary = target + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure(WriteStep::CreateTemporary, errno, target, target);
  OutputFile file(fd, &temporary);
  if (::fchmod(fd, usual_file_mode()) != 0) return failure(WriteStep::SetPermissions, errno, temporary, target);
  if (const int error = write_through(fd, write); error != 0) {
    return failure(WriteStep::Write, error, temporary, target);
  }
  if (const int error = file.close(); error != 0) return failure(WriteStep::Close, error, temporary, target);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return failure(WriteStep::Rename, errno, temporary, target);
  file.renamed();
  return {};
}

std::expected<void, WriteError> write_output_or_throw(const fs::path& path,
                                                      const std::function<void(std::ostream&)>& write,
                                                      const WriteOptions& options) {
  if (options.dash_is_standard_output && path == "-") {
    const int fd = standard_output_descriptor();
    // A shell's `1<>FILE` opens an input for writing as standard output.
    if (const auto existing = status_of(fd)) {
      if (const fs::path* input = input_that_is(*existing, options.inputs)) {
        return failure(WriteStep::SameAsInput, 0, input->string(), "-");
      }
    }
    if (const int error = write_through(fd, write); error != 0) {
      return failure(WriteStep::Write, error, "-", "-");
    }
    return {};
  }
  const auto target = final_target(path.string());
  if (!target) return std::unexpected(target.error());

  const auto existing = status_of(*target);
  if (existing) {
    if (const fs::path* input = input_that_is(*existing, options.inputs)) {
      return failure(WriteStep::SameAsInput, 0, input->string(), *target);
    }
    // A socket is opened too, which fails: replacing it would cut off whoever listens there.
    if (S_ISCHR(existing->st_mode) || S_ISFIFO(existing->st_mode) || S_ISSOCK(existing->st_mode)) {
      return write_in_place(*target, write);
    }
  }
  return replace_atomically(*target, write);
}

}  // namespace

int standard_output_descriptor() { return zelk_text::standard_stream_was_closed(STDOUT_FILENO) ? -1 : STDOUT_FILENO; }

std::expected<void, WriteError> write_output(const fs::path& path, const std::function<void(std::ostream&)>& write,
                                             const WriteOptions& options) {
  try {
    return write_output_or_throw(path, write, options);
  } catch (const std::bad_alloc&) {
    // The paths and the temporary file's name: memory ran out before any writing.
    return failure(WriteStep::Write, ENOMEM, path.string(), path.string());
  }
}

std::expected<void, WriteError> write_output(const fs::path& path, std::span<const std::byte> contents,
                                             const WriteOptions& options) {
  return write_output(
      path,
      [&](std::ostream& out) {
        out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
      },
      options);
}

}  // namespace zelk_files
