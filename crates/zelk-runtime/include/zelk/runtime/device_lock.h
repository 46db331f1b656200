// The device lock: one process-wide lock that stands for the card.
//
// Every scenario takes it first, through `device()`, and keeps the guard in a
// local named `_device` until it ends, so at most one runner is alive at any
// time whatever the harness's thread count. A guard released while its
// scenario is failing (an exception is unwinding through it) sets the
// failed-holder mark; the mark never clears and changes nothing but what
// `failed_holder_mark()` reports: the next `device()` takes the lock all the same.
#pragma once

#include <atomic>
#include <mutex>

namespace zelk_runtime {

class DeviceLock {
 public:
  constexpr DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  bool failed_holder_mark() const { return failed_holder_mark_.load(std::memory_order_acquire); }

 private:
  friend class DeviceGuard;

  std::mutex mutex_;
  std::atomic<bool> failed_holder_mark_{false};
};

// Holding a DeviceGuard is holding the lock. Not copyable or movable: it lives
// in one scenario's frame from its first step to its end.
class [[nodiscard]] DeviceGuard {
 public:
  explicit DeviceGuard(DeviceLock& lock);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  DeviceLock& lock_;
  int exceptions_at_entry_;
};

// Exists before any scenario runs and lasts for the life of the process.
extern constinit DeviceLock DEVICE;

// Blocks until DEVICE is free, then takes it. Never fails; a marked lock is
// taken like any other.
DeviceGuard device();

}  // namespace zelk_runtime
