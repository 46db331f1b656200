/*
 * Grows one buffer that starts on the heap and moves to an anonymous mapping once 2 MiB or more is
 * asked for. `mapped_` records which of the two holds it, and so whether free() or munmap() gives
 * it back.
 */
#include "message_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace zelk_package {
namespace {

// From this size on, memory is mapped here: one huge page's worth.
constexpr std::size_t MAP_FROM_BYTES = std::size_t{2} << 20;
constexpr std::size_t PAGE_BYTES = 4096;

// Rounds up to a multiple of 4096: 4097 gives 8192, and 8192 stays 8192.
std::size_t whole_pages(std::size_t bytes) { return (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES; }

void* map_anonymous(std::size_t bytes) {
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

// Only a hint: where transparent huge pages are off, the pages stay small.
void prefer_huge_pages(void* mapping, std::size_t bytes) {
  static_cast<void>(::madvise(mapping, bytes, MADV_HUGEPAGE));
}

}  // namespace

MessageMemory::~MessageMemory() { release(); }

MessageMemory::MessageMemory(MessageMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MessageMemory& MessageMemory::operator=(MessageMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void MessageMemory::release() {
  // The mapping was made in whole pages, so the same rounding of `capacity_` gives its length.
  if (mapped_) {
    ::munmap(data_, whole_pages(capacity_));
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

bool MessageMemory::grow_to(std::size_t bytes) {
  if (bytes <= capacity_) {
    return true;
  }
  // A mapped buffer already has at least 2 MiB and returned above, so realloc() gets only heap
  // memory or null.
  if (bytes < MAP_FROM_BYTES) {
    void* bigger = std::realloc(data_, bytes);
    if (bigger == nullptr) {
      return false;
    }
    data_ = bigger;
    capacity_ = bytes;
    return true;
  }
  void* bigger = nullptr;
  if (mapped_) {
    bigger = ::mremap(data_, whole_pages(capacity_), whole_pages(bytes), MREMAP_MAYMOVE);
    // A failed mremap() leaves the old mapping in place, and the members still describe it.
    if (bigger == MAP_FAILED) {
      return false;
    }
  } else {
    bigger = map_anonymous(whole_pages(bytes));
    if (bigger == nullptr) {
      return false;
    }
    // An empty buffer has a null `data_`, which memcpy() must not be given.
    if (capacity_ > 0) {
      std::memcpy(bigger, data_, capacity_);
    }
    std::free(data_);
  }
  prefer_huge_pages(bigger, whole_pages(bytes));
  data_ = bigger;
  capacity_ = bytes;
  mapped_ = true;
  return true;
}

}  // namespace zelk_package
