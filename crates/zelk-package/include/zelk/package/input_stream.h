// Readable byte streams that ProfileReport::read takes over, and the one way the
// suite and the tool open a profile file.
//
// Ownership: a stream owns what it reads from (a FileInputStream closes its
// descriptor when destroyed). Streams are not thread-safe; one reader at a time.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>

#include "zelk/package/package_error.h"

namespace zelk_package {

class InputStream {
 public:
  virtual ~InputStream() = default;

  // Reads up to `buffer.size()` bytes into `buffer` and returns how many were
  // read: 0 only at the end of the stream (or for an empty buffer). An
  // interrupted read (EINTR) is retried inside, never returned.
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) = 0;

  // How many bytes are left to read, when the stream knows it in advance (a
  // regular file: its size less the current offset); nothing when it cannot
  // know (a pipe). A reader sets memory aside only for bytes that are there,
  // and asks again after reading to learn whether the stream changed meanwhile.
  virtual std::optional<std::uint64_t> known_size_left() { return std::nullopt; }

  // True when what the stream reads has changed since the stream was made, so
  // that the bytes read may be a mix of two versions: a reader asks once it
  // has read. False for a stream that cannot tell (a pipe).
  virtual bool changed_since_opened() { return false; }

  // The descriptor of a regular file, which a reader may read at offsets of
  // its own (pread) rather than in order, from the offset where reading would
  // go on; a reader that takes bytes so moves the offset past them, as
  // reading them would. -1 for a stream that can only be read in order.
  virtual int regular_file_descriptor() { return -1; }

 protected:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
};

// A stream over a file descriptor that it owns and closes when destroyed. It
// only ever read()s: a file that shrinks while it is read ends early, which a
// reader reports, and cannot raise a signal as a mapped file would. A
// regular file's descriptor is also offered for reading at offsets
// (regular_file_descriptor()).
//
// known_size_left() of a regular file is its size from fstat() less the
// current offset; of a pipe, a device or an empty regular file (files under
// /proc have size 0 and still hold bytes) it is nothing.
//
// changed_since_opened() of a regular file compares its size, modification
// time and status change time from fstat() with those at construction: a
// file rewritten in place at the same size changes its times. (A file
// changed twice within one tick of the file system's clock can go unseen.)
class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(int owned_fd);
  ~FileInputStream() override;

  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> known_size_left() override;
  bool changed_since_opened() override;
  int regular_file_descriptor() override;

 private:
  int fd_;
  std::optional<struct stat> opened_;  // of a regular file
};

// Why open_profile_file() refused a path. diagnostic() texts:
//   a system error:        "No such file or directory (os error 2)"
//                          (the system's text, " (os error N)")
//   not a regular file:    "not a regular file (it is a FIFO)", and likewise
//                          "a directory", "a character device", "a block device",
//                          "a socket", "of unknown type"
//                          (the last one reads "(it is of unknown type)").
// The path is not part of the text; callers that show one add it.
class OpenError {
 public:
  enum class FileType : std::uint8_t { Fifo, Directory, CharacterDevice, BlockDevice, Socket, Unknown };

  static OpenError system(std::error_code error) { return OpenError(error); }
  static OpenError not_regular(FileType type) { return OpenError(type); }

  // The system error, when the failure was one.
  std::optional<std::error_code> system_error() const;
  // The kind of file found, when it was not a regular file.
  std::optional<FileType> file_type() const;

  std::string diagnostic() const;

  // Host for a system error of fault_of's list (too many open files, no
  // memory, ...); Profile for any other (a missing file, a refused link) and
  // for a file that is not a regular file.
  Fault fault() const;

 private:
  explicit OpenError(std::variant<std::error_code, FileType> cause) : cause_(cause) {}

  std::variant<std::error_code, FileType> cause_;
};

// Opens `path` for reading as a profile: O_RDONLY | O_CLOEXEC | O_NONBLOCK, so
// that opening a FIFO planted at the path cannot block, then accepts only a
// regular file (anything else is closed again and refused) and clears
// O_NONBLOCK. Symbolic links are followed.
std::expected<std::unique_ptr<InputStream>, OpenError> open_profile_file(const std::filesystem::path& path);

// A profile file opened as above, with the status fstat gave for it, for a
// caller that also judges who wrote it and when.
struct OpenedProfileFile {
  std::unique_ptr<InputStream> stream;
  struct stat status;
};

enum class Symlinks { Follow, Refuse };

// open_profile_file, with the file's status; with Symlinks::Refuse a symbolic
// link at `path` is refused with the system's ELOOP error (O_NOFOLLOW).
std::expected<OpenedProfileFile, OpenError> open_profile_file(const std::filesystem::path& path, Symlinks symlinks);

}  // namespace zelk_package
