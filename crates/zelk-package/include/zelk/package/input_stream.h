// Readable byte streams that ProfileReport::read takes over, and the one way the
// suite and the tool open a profile file.
//
// Ownership: a stream owns what it reads from (a FileInputStream closes its
// descriptor when destroyed). Streams are not thread-safe; one reader at a time.
#pragma once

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

namespace zelk_package {

class InputStream {
 public:
  virtual ~InputStream() = default;

  // Reads up to `buffer.size()` bytes into `buffer` and returns how many were
  // read: 0 only at the end of the stream (or for an empty buffer). An
  // interrupted read (EINTR) is retried inside, never returned.
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) = 0;

  // Zero-copy access for readers that can use it. A stream that holds its
  // remaining bytes in memory (or can map them) returns them all here, valid
  // until the stream is destroyed; the default offers nothing. A reader that
  // took bytes this way reports how many through consume(), so that the next
  // read_some() starts after them (for streams without a view, consume() reads
  // and drops that many bytes). Calling read_some() between view_remaining()
  // and consume() is not allowed.
  virtual std::optional<std::span<const std::byte>> view_remaining() { return std::nullopt; }
  virtual std::expected<void, std::error_code> consume(std::size_t count);

  // A hint, after view_remaining(): the caller is done with `bytes` of the view
  // for now. A stream that maps a file may drop those pages from memory, so that
  // a large message does not stay resident while it is converted; touched again,
  // they read the same. The default keeps everything.
  virtual void release_viewed(std::span<const std::byte> bytes) { static_cast<void>(bytes); }

 protected:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
};

// A stream over a file descriptor that it owns and closes when destroyed.
//
// For a regular file of non-zero size, view_remaining() maps the file read-only
// and shows the bytes from the current offset to the end; consume() then moves
// the offset, and release_viewed() drops whole pages of the mapping from memory
// (MADV_DONTNEED: a private, never-written mapping refills them from the file).
// The mapping assumes that nobody shortens the file while it is being read:
// touching a page past a truncated end raises SIGBUS, as for any mapped file.
// The profile's writer has finished before the file is opened.
class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(int owned_fd);
  ~FileInputStream() override;

  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;
  std::optional<std::span<const std::byte>> view_remaining() override;
  std::expected<void, std::error_code> consume(std::size_t count) override;
  void release_viewed(std::span<const std::byte> bytes) override;

 private:
  int fd_;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::uint64_t view_offset_ = 0;  // file offset at which the last view began
};

// A stream over bytes that the caller keeps alive for the stream's lifetime.
// Reads deliver at most `max_read` bytes per call, so a test can make a reader
// cope with short reads. Whether view_remaining() offers the bytes decides
// which of a reader's paths runs: the one for pipes or the zero-copy one.
class MemoryInputStream final : public InputStream {
 public:
  enum class ZeroCopy : std::uint8_t { Withheld, Offered };

  explicit MemoryInputStream(std::span<const std::byte> bytes, ZeroCopy zero_copy = ZeroCopy::Withheld,
                             std::size_t max_read = SIZE_MAX);

  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;
  std::optional<std::span<const std::byte>> view_remaining() override;
  std::expected<void, std::error_code> consume(std::size_t count) override;

  // Bytes handed out so far, by reads or consume().
  std::size_t position() const { return position_; }

 private:
  std::span<const std::byte> bytes_;
  ZeroCopy zero_copy_;
  std::size_t max_read_;
  std::size_t position_ = 0;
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

 private:
  explicit OpenError(std::variant<std::error_code, FileType> cause) : cause_(cause) {}

  std::variant<std::error_code, FileType> cause_;
};

// Opens `path` for reading as a profile: O_RDONLY | O_CLOEXEC | O_NONBLOCK, so
// that opening a FIFO planted at the path cannot block, then accepts only a
// regular file (anything else is closed again and refused) and clears
// O_NONBLOCK. Symbolic links are followed.
std::expected<std::unique_ptr<InputStream>, OpenError> open_profile_file(const std::filesystem::path& path);

}  // namespace zelk_package
