// How much memory a report may take, and the charging of it while decoding.
//
// Lists in a message can be far larger in the report than on the wire:
// elements of zero size cost no bytes in the message, and many pointers may
// share one list, each decoded again. The walk charges the report's size of
// every list before decoding its elements, and of every text too long to live
// inside its std::string, so that such a message fails at once with a
// CapnpError of kind Overloaded instead of exhausting time and memory.
//
// The budget of a report (ProfileReport::read) is the least of
//   - three quarters of the memory this process may still take
//     (memory_headroom below): the charges count the report's lists and
//     texts, not all that the allocator takes for them nor what else the
//     process takes meanwhile, and a limit must refuse before the kernel kills;
//   - AMPLIFICATION times the message's size plus AMPLIFICATION_ALLOWANCE
//     (64 KiB: what the smallest profiles need beyond their size).
// A profile as a writer makes it charges about 1.5 times its size; the most
// any honest layout reaches is 7.5 times (samples without steps: 16 bytes in
// the message, 120 in the report), so the bound leaves room to spare and still
// refuses a 40-byte file that declares half a billion tiles.
//
// A streaming view keeps no report: its walk is charged against the
// amplification bound alone, which bounds its time (a list shared by many
// pointers is walked once per pointer), and what it keeps is its own to bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk_package {

inline constexpr std::uint64_t AMPLIFICATION = 16;
inline constexpr std::uint64_t AMPLIFICATION_ALLOWANCE = std::uint64_t{64} << 10;

// What this process may still take before a limit refuses it or the kernel
// kills it, and the limit that says so. It counts what the process (and, for
// a cgroup, every process in it) already holds, so it is asked again before
// each large allocation: the least of
//   - the memory the machine has available (MemAvailable of /proc/meminfo);
//   - for the process's memory cgroup and every cgroup above it that has a
//     limit (cgroup v2 memory.max, v1 memory.limit_in_bytes): the limit less
//     what the cgroup holds that cannot be reclaimed (its usage less its page
//     cache on the file LRU lists, which the kernel drops before it kills);
//   - RLIMIT_AS less the address space the process has mapped.
struct MemoryHeadroom {
  std::uint64_t bytes = UINT64_MAX;
  // "the memory available", "the memory cgroup's limit" or "RLIMIT_AS";
  // empty when nothing limits.
  std::string_view limit;
};
MemoryHeadroom memory_headroom();

// RLIMIT_AS less the address space the process has mapped; UINT64_MAX when
// there is no such limit. Allocates nothing, so that it can be asked when
// memory is all but gone.
std::uint64_t address_space_headroom();

class ReportMemoryBudget {
 public:
  explicit ReportMemoryBudget(std::uint64_t bytes) : left_(bytes), limit_(bytes) {}

  // The budget of a report read from a message of `message_bytes` under `headroom`.
  static ReportMemoryBudget for_report(std::uint64_t message_bytes, const MemoryHeadroom& headroom);
  // The budget of a streaming view's walk of such a message.
  static ReportMemoryBudget for_walk(std::uint64_t message_bytes);

  // False, leaving the budget unchanged, when `count` items of `item_bytes` do
  // not fit in what is left.
  bool charge(std::uint64_t count, std::uint64_t item_bytes) {
    if (item_bytes != 0 && count > left_ / item_bytes) {
      return false;
    }
    left_ -= count * item_bytes;
    return true;
  }
  // charge(1, bytes), without its division.
  bool charge_bytes(std::uint64_t bytes) {
    if (bytes > left_) {
      return false;
    }
    left_ -= bytes;
    return true;
  }

  std::uint64_t limit() const { return limit_; }

  // Why the budget ran out, as the Overloaded error's text.
  std::string exhausted() const;

 private:
  std::uint64_t left_;
  std::uint64_t limit_;
  bool by_headroom_ = false;
  MemoryHeadroom headroom_{};  // when it set the budget; none for the amplification bound
};

}  // namespace zelk_package
