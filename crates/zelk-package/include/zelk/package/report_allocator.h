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
// The model names this allocator in its list type, ReportList
// (profile_report.h); nothing else draws on it. Under AddressSanitizer the
// memory comes from operator new instead, so that every list stays checked.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace zelk_package::report_memory {

// `bytes` bytes aligned to 16; throws std::bad_alloc when no memory can be had.
void* allocate(std::size_t bytes);
void deallocate(void* pointer, std::size_t bytes) noexcept;

// The standard allocator interface over report_memory. Stateless: every
// instance frees what any other allocated, whatever its element type.
template <typename T>
struct Allocator {
  static_assert(alignof(T) <= 16, "report memory is aligned to 16 bytes");

  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  Allocator() noexcept = default;
  // Converting, as rebinding asks of every allocator.
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(report_memory::allocate(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept { report_memory::deallocate(pointer, count * sizeof(T)); }
};

template <typename T, typename U>
constexpr bool operator==(const Allocator<T>&, const Allocator<U>&) noexcept {
  return true;
}

}  // namespace zelk_package::report_memory

namespace zelk_package {

// A list of the report, in report memory.
template <typename T>
using ReportList = std::vector<T, report_memory::Allocator<T>>;

}  // namespace zelk_package
