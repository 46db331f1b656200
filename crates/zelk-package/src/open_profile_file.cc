/*
 * Opens a path as a regular file and reports why it could not, either as a system error or as the
 * type of file found instead. The overload without a Symlinks argument follows links and passes on
 * just the stream of the other one's result. OpenError keeps one cause, from which its text and
 * its fault are derived.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

OpenError::FileType file_type_of(mode_t mode) {
  if (S_ISFIFO(mode)) return OpenError::FileType::Fifo;
  if (S_ISDIR(mode)) return OpenError::FileType::Directory;
  if (S_ISCHR(mode)) return OpenError::FileType::CharacterDevice;
  if (S_ISBLK(mode)) return OpenError::FileType::BlockDevice;
  if (S_ISSOCK(mode)) return OpenError::FileType::Socket;
  return OpenError::FileType::Unknown;
}

std::string_view described(OpenError::FileType type) {
  switch (type) {
    case OpenError::FileType::Fifo: return "a FIFO";
    case OpenError::FileType::Directory: return "a directory";
    case OpenError::FileType::CharacterDevice: return "a character device";
    case OpenError::FileType::BlockDevice: return "a block device";
    case OpenError::FileType::Socket: return "a socket";
    case OpenError::FileType::Unknown: break;
  }
  return "of unknown type";
}

// Reads errno, so it must run before another call can change it.
OpenError last_error() { return OpenError::system({errno, std::system_category()}); }

}  // namespace

std::optional<std::error_code> OpenError::system_error() const {
  if (const auto* error = std::get_if<std::error_code>(&cause_)) {
    return *error;
  }
  return std::nullopt;
}

std::optional<OpenError::FileType> OpenError::file_type() const {
  if (const auto* type = std::get_if<FileType>(&cause_)) {
    return *type;
  }
  return std::nullopt;
}

std::string OpenError::diagnostic() const {
  if (const auto error = system_error()) {
    return zelk_text::system_error_text(*error);
  }
  // Relies on the cause being a file type whenever it is not a system error.
  return "not a regular file (it is " + std::string(described(*file_type())) + ")";
}

Fault OpenError::fault() const {
  const auto error = system_error();
  // A path that names something other than a regular file is the profile's fault, not the host's.
  return error ? fault_of(*error) : Fault::Profile;
}

std::expected<std::unique_ptr<InputStream>, OpenError> open_profile_file(const std::filesystem::path& path) {
  auto opened = open_profile_file(path, Symlinks::Follow);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->stream);
}

std::expected<OpenedProfileFile, OpenError> open_profile_file(const std::filesystem::path& path, Symlinks symlinks) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (symlinks == Symlinks::Refuse ? O_NOFOLLOW : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  // Owned from here on: every return below closes it.
  auto stream = std::make_unique<FileInputStream>(fd);

  struct stat info {};
  // Asks about the open descriptor rather than the path, so the answer holds for the opened file
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    // The error is built before `stream` is destroyed, so closing the file cannot change the errno
    // it takes.
    return std::unexpected(last_error());
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(OpenError::not_regular(file_type_of(info.st_mode)));
  }
  // The flag was needed just for the open. Reading the current flags first lets the others stay as
  // they are.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return OpenedProfileFile{std::move(stream), info};
}

}  // namespace zelk_package
