#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "zelk/package/report_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELK_REPORT_MEMORY_FROM_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_REPORT_MEMORY_FROM_NEW 1
#endif
#endif

namespace zelk_package::report_memory {

#ifdef ZELK_REPORT_MEMORY_FROM_NEW

void* allocate(std::size_t bytes) { return ::operator new (bytes, std::align_val_t{16}); }
void deallocate(void* pointer, std::size_t) noexcept { ::operator delete (pointer, std::align_val_t{16}); }

#else

namespace {

// Blocks are aligned to their size, so that any allocation finds its block's
// header by masking its address.
constexpr std::size_t BLOCK_BYTES = std::size_t{32} << 20;
constexpr std::size_t HEADER_BYTES = 64;
constexpr std::size_t ALIGNMENT = 16;
// Larger requests get a mapping of their own rather than leaving most of a
// block unused behind them.
constexpr std::size_t LARGEST_SHARED_BYTES = BLOCK_BYTES / 8;

struct BlockHeader {
  // Allocations in the block still alive, plus one while it is a thread's
  // current block.
  std::atomic<std::size_t> live;
  std::size_t mapped_bytes;
};
static_assert(sizeof(BlockHeader) <= HEADER_BYTES);

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t PAGE_BYTES = 4096;

// A block of `bytes`, of which the first `used` will be handed out.
BlockHeader* map_block(std::size_t bytes, std::size_t used) {
  // Over-map by one block, then cut the mapping down to an aligned one.
  const std::size_t reserved = bytes + BLOCK_BYTES;
  void* mapping = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::bad_alloc();
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
  const auto aligned = (begin + BLOCK_BYTES - 1) & ~(BLOCK_BYTES - 1);
  if (aligned > begin) {
    ::munmap(mapping, aligned - begin);
  }
  if (const std::uintptr_t end = begin + reserved; end > aligned + bytes) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  }
  // Only a hint: where transparent huge pages are off, the pages stay small.
  // Huge pages only where they will be filled: a partly used last one would
  // hold up to 2 MiB of zeros.
  if (const std::size_t huge = used / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES; huge > 0) {
    static_cast<void>(::madvise(reinterpret_cast<void*>(aligned), huge, MADV_HUGEPAGE));
  }
  auto* header = new (reinterpret_cast<void*>(aligned)) BlockHeader{{1}, bytes};
  return header;
}

void release(BlockHeader* header) noexcept {
  if (header->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::munmap(header, header->mapped_bytes);
  }
}

// The block a thread allocates from, given back when the thread ends.
struct CurrentBlock {
  BlockHeader* header = nullptr;
  std::byte* next = nullptr;
  std::byte* end = nullptr;

  ~CurrentBlock() {
    if (header != nullptr) {
      release(header);
    }
  }
};

thread_local CurrentBlock current;

// Gives back the untouched rest of the block (a huge page that was only partly
// used has been filled with zeros all the same), then the thread's share of it.
void retire(CurrentBlock& block) noexcept {
  const auto unused = (reinterpret_cast<std::uintptr_t>(block.next) + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(block.end);
  if (unused < end) {
    static_cast<void>(::madvise(reinterpret_cast<void*>(unused), end - unused, MADV_DONTNEED));
  }
  release(block.header);
}

}  // namespace

void* allocate(std::size_t bytes) {
  bytes = (std::max<std::size_t>(bytes, 1) + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
  if (bytes > LARGEST_SHARED_BYTES) {
    const std::size_t mapped = (HEADER_BYTES + bytes + BLOCK_BYTES - 1) & ~(BLOCK_BYTES - 1);
    BlockHeader* header = map_block(mapped, HEADER_BYTES + bytes);
    return reinterpret_cast<std::byte*>(header) + HEADER_BYTES;
  }
  if (current.header == nullptr || static_cast<std::size_t>(current.end - current.next) < bytes) {
    BlockHeader* fresh = map_block(BLOCK_BYTES, BLOCK_BYTES);
    if (current.header != nullptr) {
      retire(current);
    }
    current.header = fresh;
    current.next = reinterpret_cast<std::byte*>(fresh) + HEADER_BYTES;
    current.end = reinterpret_cast<std::byte*>(fresh) + BLOCK_BYTES;
  }
  current.header->live.fetch_add(1, std::memory_order_relaxed);
  void* allocation = current.next;
  current.next += bytes;
  return allocation;
}

void deallocate(void* pointer, std::size_t) noexcept {
  if (pointer == nullptr) {
    return;
  }
  release(reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(pointer) & ~(BLOCK_BYTES - 1)));
}

#endif

}  // namespace zelk_package::report_memory
