#include "zelk/runtime/device_lock.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "zelk/harness/supervision.h"
#include "zelk/runtime/scenario_failure.h"

namespace zelk_runtime {

constinit DeviceLock DEVICE;

DeviceGuard::DeviceGuard(DeviceLock& lock, const std::optional<std::string>& card_lock_path)
    : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {
  std::unique_lock held(lock_.mutex_);
  // A scenario that was waiting here when the run was interrupted does not start.
  zelk_harness::throw_if_interrupted();
  if (card_lock_path) {
    auto card_lock =
        CardLock::acquire(*card_lock_path, CardHolder::this_process(zelk_harness::current_scenario_name()), stderr);
    if (!card_lock) {
      fail_unexpected(fmt::format("card lock {}: {}", *card_lock_path, card_lock.error()));
    }
    card_lock_.emplace(std::move(*card_lock));
    lock_.card_lock_fd_.store(card_lock_->fd(), std::memory_order_release);
  }
  held.release();
}

DeviceGuard::~DeviceGuard() {
  // More exceptions in flight than when the guard was made means the scenario
  // that holds it is failing right now.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    lock_.failed_holder_mark_.store(true, std::memory_order_release);
  }
  lock_.card_lock_fd_.store(-1, std::memory_order_release);
  card_lock_.reset();
  lock_.mutex_.unlock();
}

DeviceGuard device() { return DeviceGuard(DEVICE, card_lock_path()); }

}  // namespace zelk_runtime
