// Memory for the report's large lists: the samples of each tile and the
// metadata of each step, millions of allocations for a GEMM-sized profile.
//
// They come from blocks of 32 MiB that are mapped here and marked for
// transparent huge pages, handed out by bumping a pointer (rounded to 16
// bytes): no per-allocation header, and a few hundred page faults where the
// heap would take one per 4 KiB. A block is returned to the system when the
// last allocation in it is freed and its thread has moved on to another
// block; memory freed inside a block is not reused before then, which suits a
// report that is built once and dropped whole. Any thread may free what any
// other allocated.
//
// std::allocator is specialized for CycleSample and ProfileMetadata (see
// profile_report.h), so that the model keeps its std::vector declarations.
// Under AddressSanitizer the memory comes from operator new instead, so that
// every list stays checked.
#pragma once

#include <cstddef>
#include <new>

namespace zelk_package::report_memory {

// `bytes` bytes aligned to 16; throws std::bad_alloc when no memory can be had.
void* allocate(std::size_t bytes);
void deallocate(void* pointer, std::size_t bytes) noexcept;

// The standard allocator interface over report_memory, for one element type.
template <typename T>
struct Allocator {
  static_assert(alignof(T) <= 16, "report memory is aligned to 16 bytes");

  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(report_memory::allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept { report_memory::deallocate(pointer, count * sizeof(T)); }
};

}  // namespace zelk_package::report_memory

// std::allocator<T> for a model type T, drawing on report_memory.
#define ZELK_REPORT_MEMORY_ALLOCATOR(T)                                                           \
  template <>                                                                                     \
  class std::allocator<T> : public zelk_package::report_memory::Allocator<T> {                    \
   public:                                                                                        \
    allocator() noexcept = default;                                                               \
    allocator(const allocator&) noexcept = default;                                               \
    allocator& operator=(const allocator&) noexcept = default;                                    \
    template <typename U>                                                                         \
    allocator(const std::allocator<U>&) noexcept {} /* NOLINT: converting, as std::allocator's */ \
  }
