#include "file_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelk_package {

std::optional<FileMapping> FileMapping::map(int fd, std::uint64_t offset, std::uint64_t bytes) {
  if (bytes == 0 || !bus_error_guard_ready()) return std::nullopt;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset / page * page;
  const std::uint64_t lead = offset - start;
  if (bytes > SIZE_MAX - lead || start > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto length = static_cast<std::size_t>(lead + bytes);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return std::nullopt;
  auto guard = GuardedRange::guard(base, length);
  if (!guard) {
    ::munmap(base, length);
    return std::nullopt;
  }
  FileMapping mapping(base, length, static_cast<std::size_t>(lead), std::move(*guard));
  // Every page now, so that the decode runs without a fault. A kernel older
  // than 5.14 knows no MADV_POPULATE_READ (EINVAL): its pages come in on first
  // touch, guarded all the same. Any other failure (a page past the end of a
  // file cut meanwhile, an I/O error) is left to the read that replaces this.
  int populated = 0;
  do {
    populated = ::madvise(base, length, MADV_POPULATE_READ);
  } while (populated != 0 && errno == EINTR);
  if (populated != 0 && errno != EINVAL) return std::nullopt;
  return mapping;
}

FileMapping::FileMapping(FileMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      lead_(std::exchange(other.lead_, 0)),
      guard_(std::exchange(other.guard_, std::nullopt)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
    lead_ = std::exchange(other.lead_, 0);
    guard_ = std::exchange(other.guard_, std::nullopt);
  }
  return *this;
}

FileMapping::~FileMapping() { release(); }

void FileMapping::release() {
  // Unregistered before it is unmapped: the address range may be reused at once.
  guard_.reset();
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
}

}  // namespace zelk_package
