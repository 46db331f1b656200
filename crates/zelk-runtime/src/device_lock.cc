#include "zelk/runtime/device_lock.h"

#include <exception>

namespace zelk_runtime {

constinit DeviceLock DEVICE;

DeviceGuard::DeviceGuard(DeviceLock& lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {
  lock_.mutex_.lock();
}

DeviceGuard::~DeviceGuard() {
  // More exceptions in flight than when the guard was made means the scenario
  // that holds it is failing right now.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    lock_.failed_holder_mark_.store(true, std::memory_order_release);
  }
  lock_.mutex_.unlock();
}

DeviceGuard device() { return DeviceGuard(DEVICE); }

}  // namespace zelk_runtime
