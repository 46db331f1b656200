// A stretch of a regular file mapped read-only in place of a copy: no memory
// of its own to fault in page by page, and no bytes copied. Its pages are
// populated at once (from the page cache, or the disk), so that a page that
// cannot be had fails the mapping rather than the decode, and a file cut while
// mapped is answered by the bus error guard (bus_error_guard.h) instead of
// ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bus_error_guard.h"

namespace zelk_package {

class FileMapping {
 public:
  // Maps `bytes` bytes of `fd` from `offset` (any offset). Nothing when the
  // file cannot be mapped so: a file system without mappings, no address
  // space left, a page that cannot be read, the guard not available. The
  // caller then reads the file instead, and meets whatever made this fail as
  // that read's own error.
  static std::optional<FileMapping> map(int fd, std::uint64_t offset, std::uint64_t bytes);

  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // The bytes from `offset` on, at least word-aligned when `offset` is.
  const std::byte* bytes() const { return static_cast<const std::byte*>(base_) + lead_; }

  // True once a page of the mapping was found gone: the file was cut while
  // mapped (or a page evicted meanwhile could not be read back), and the
  // mapping reads zeros from there on.
  bool cut_short() const { return guard_ && guard_->hit(); }

 private:
  FileMapping(void* base, std::size_t length, std::size_t lead, GuardedRange guard)
      : base_(base), length_(length), lead_(lead), guard_(std::move(guard)) {}
  void release();

  void* base_ = nullptr;
  std::size_t length_ = 0;
  std::size_t lead_ = 0;
  std::optional<GuardedRange> guard_;
};

}  // namespace zelk_package
