// How much memory a report may take, and the charging of it while decoding.
//
// Lists in a message can be far larger in the report than on the wire:
// elements of zero size cost no bytes in the message, and many pointers may
// share one list, each decoded again. The walk charges the report's size of
// every list before decoding its elements, and of every text too long to live
// inside its std::string, so that such a message fails at once with a
// CapnpError of kind Overloaded instead of exhausting time and memory.
//
// The budget is the least of
//   - what the system lets this process have: physical memory, the memory.max
//     of its cgroup and of the cgroups above it (memory.limit_in_bytes under
//     cgroup v1), and RLIMIT_AS;
//   - AMPLIFICATION times the message's size plus AMPLIFICATION_ALLOWANCE
//     (64 KiB: what the smallest profiles need beyond their size).
// A profile as a writer makes it charges about 1.5 times its size; the most
// any honest layout reaches is 7.5 times (samples without steps: 16 bytes in
// the message, 120 in the report), so the bound leaves room to spare and still
// refuses a 40-byte file that declares half a billion tiles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk_package {

inline constexpr std::uint64_t AMPLIFICATION = 16;
inline constexpr std::uint64_t AMPLIFICATION_ALLOWANCE = std::uint64_t{64} << 10;

class ReportMemoryBudget {
 public:
  explicit ReportMemoryBudget(std::uint64_t bytes) : left_(bytes), limit_(bytes) {}

  // The budget for a message of `message_bytes` under `system_limit`.
  static ReportMemoryBudget for_message(std::uint64_t message_bytes, std::uint64_t system_limit);

  // False, leaving the budget unchanged, when `count` items of `item_bytes` do
  // not fit in what is left.
  bool charge(std::uint64_t count, std::uint64_t item_bytes) {
    if (item_bytes != 0 && count > left_ / item_bytes) {
      return false;
    }
    left_ -= count * item_bytes;
    return true;
  }

  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t left_;
  std::uint64_t limit_;
};

// What the system lets this process have (see above). Physical memory and the
// cgroup limits are looked up once per process; RLIMIT_AS on every call, as
// the process may change it.
std::uint64_t system_memory_limit();

}  // namespace zelk_package
