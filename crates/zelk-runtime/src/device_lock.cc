#include "zelk/runtime/device_lock.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "zelk/harness/scenario_context.h"
#include "zelk/runtime/scenario_failure.h"

namespace zelk_runtime {

constinit DeviceLock DEVICE;

DeviceGuard::DeviceGuard(DeviceLock& lock, const std::optional<std::string>& card_lock_path)
    : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {
  const auto waiting_since = std::chrono::steady_clock::now();
  std::unique_lock held(lock_.mutex_);
  // A scenario that was waiting here when the run was interrupted does not start.
  zelk_harness::throw_if_interrupted();
  if (card_lock_path) {
    auto card_lock = CardLock::acquire(*card_lock_path, CardHolder::this_process(zelk_harness::current_scenario_name()),
                                       stderr, std::chrono::seconds(1), zelk_harness::card_wait_limit());
    zelk_harness::note_card_wait(std::chrono::steady_clock::now() - waiting_since);
    if (!card_lock) {
      // The card could not be had: the host's business, not the card's.
      fail_unexpected(fmt::format("card lock {}: {}", *card_lock_path, card_lock.error()),
                      FailureCause::Infrastructure);
    }
    card_lock_.emplace(std::move(*card_lock));
    lock_.card_lock_fd_.store(card_lock_->fd(), std::memory_order_release);
  } else {
    zelk_harness::note_card_wait(std::chrono::steady_clock::now() - waiting_since);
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
