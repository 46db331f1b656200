#include "zelk/package/input_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zelk_package {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, std::error_code> InputStream::consume(std::size_t count) {
  // Streams without a view have nothing better than reading and dropping.
  std::array<std::byte, 8192> scratch;
  while (count > 0) {
    const auto got = read_some(std::span(scratch).first(std::min(count, scratch.size())));
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    count -= *got;
  }
  return {};
}

FileInputStream::FileInputStream(int owned_fd) : fd_(owned_fd) {}

FileInputStream::~FileInputStream() {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapping_size_);
  }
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
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
}

std::optional<std::span<const std::byte>> FileInputStream::view_remaining() {
  const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
  if (offset < 0) {
    return std::nullopt;
  }
  if (mapping_ == nullptr) {
    struct stat info {};
    // A regular file of size 0 may still have bytes to read (files under /proc):
    // only the read path sees them.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
      return std::nullopt;
    }
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapping == MAP_FAILED) {
      return std::nullopt;  // e.g. a file system without mmap: the read path still works
    }
    mapping_ = mapping;
    mapping_size_ = static_cast<std::size_t>(info.st_size);
  }
  const auto start = std::min(static_cast<std::size_t>(offset), mapping_size_);
  view_offset_ = static_cast<std::uint64_t>(offset);
  return std::span(static_cast<const std::byte*>(mapping_) + start, mapping_size_ - start);
}

std::expected<void, std::error_code> FileInputStream::consume(std::size_t count) {
  if (mapping_ == nullptr) {
    return InputStream::consume(count);
  }
  if (::lseek(fd_, static_cast<off_t>(view_offset_ + count), SEEK_SET) < 0) {
    return std::unexpected(last_error());
  }
  view_offset_ += count;
  return {};
}

void FileInputStream::release_viewed(std::span<const std::byte> bytes) {
  if (mapping_ == nullptr || bytes.empty()) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto mapping_begin = reinterpret_cast<std::uintptr_t>(mapping_);
  const auto mapping_end = mapping_begin + mapping_size_;
  // Whole pages only, and only pages of the mapping: bytes of a neighbouring
  // page may still be in use, and memory that is not file-backed must never be
  // dropped (it would read back as zeros).
  const auto begin = std::max(mapping_begin, (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1));
  const auto end = std::min(mapping_end, (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1));
  if (end > begin) {
    // Only a hint: if it fails, the pages stay resident until the mapping goes.
    static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED));
  }
}

MemoryInputStream::MemoryInputStream(std::span<const std::byte> bytes, ZeroCopy zero_copy, std::size_t max_read)
    : bytes_(bytes), zero_copy_(zero_copy), max_read_(std::max<std::size_t>(max_read, 1)) {}

std::expected<std::size_t, std::error_code> MemoryInputStream::read_some(std::span<std::byte> buffer) {
  const std::size_t count = std::min({buffer.size(), bytes_.size() - position_, max_read_});
  if (count > 0) {
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
  }
  position_ += count;
  return count;
}

std::optional<std::span<const std::byte>> MemoryInputStream::view_remaining() {
  if (zero_copy_ == ZeroCopy::Withheld) {
    return std::nullopt;
  }
  return bytes_.subspan(position_);
}

std::expected<void, std::error_code> MemoryInputStream::consume(std::size_t count) {
  if (count > bytes_.size() - position_) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  position_ += count;
  return {};
}

}  // namespace zelk_package
