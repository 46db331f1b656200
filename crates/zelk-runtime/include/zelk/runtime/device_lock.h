// The device lock: one process-wide lock that stands for the card, and
// behind it the card lock that other suite processes on the host take too
// (card_lock.h).
//
// Every scenario takes it first, through `device()`, and keeps the guard in a
// local named `_device` until it ends, so at most one runner is alive at any
// time whatever the harness's thread count or the number of suites on the
// host. A guard released while its scenario is failing (an exception is
// unwinding through it) sets the failed-holder mark; the mark never clears
// and changes nothing but what `failed_holder_mark()` reports: the next
// `device()` takes the lock all the same.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "zelk/runtime/card_lock.h"

namespace zelk_runtime {

class DeviceLock {
 public:
  constexpr DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  bool failed_holder_mark() const { return failed_holder_mark_.load(std::memory_order_acquire); }

  // The descriptor of the card lock its holder took, or -1 (no holder, or no
  // card lock). Read by the holder's launches.
  int card_lock_fd() const { return card_lock_fd_.load(std::memory_order_acquire); }

 private:
  friend class DeviceGuard;

  std::mutex mutex_;
  std::atomic<bool> failed_holder_mark_{false};
  std::atomic<int> card_lock_fd_{-1};
};

// Holding a DeviceGuard is holding the lock. Not copyable or movable: it lives
// in one scenario's frame from its first step to its end.
class [[nodiscard]] DeviceGuard {
 public:
  // Takes the process-wide lock, then the card lock at `card_lock_path`
  // unless it is nullopt, recording the calling thread's scenario as holder.
  DeviceGuard(DeviceLock& lock, const std::optional<std::string>& card_lock_path);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  DeviceLock& lock_;
  int exceptions_at_entry_;
  std::optional<CardLock> card_lock_;
};

// Exists before any scenario runs and lasts for the life of the process.
extern constinit DeviceLock DEVICE;

// Blocks until DEVICE is free, then until the card lock (card_lock_path())
// is, and takes both; a marked lock is taken like any other. The time it
// waited counts as waiting for the card (zelk_harness::note_card_wait). Fails
// only for the card lock: `unexpected error: card lock <path>: <diagnostic>`,
// an infrastructure error, when it cannot be opened or locked or was not had
// within the card wait limit (--lock-timeout), and NotRunInterrupted
// (zelk/harness/scenario_context.h) when the run has been interrupted, while
// waiting or before. Once it has waited more than a second for another
// process, it says who holds the card on stderr (card_lock.h).
DeviceGuard device();

}  // namespace zelk_runtime
