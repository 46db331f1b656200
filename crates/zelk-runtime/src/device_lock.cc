#include "zelk/runtime/device_lock.h"

#include <chrono>
#include <exception>
#include <utility>

#include "scenario_failure.h"
#include "scenario_in_effect.h"

namespace zelk_runtime {

constinit DeviceLock DEVICE;

DeviceGuard::DeviceGuard(DeviceLock& lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {
  zelk_harness::ScenarioContext& scenario = scenario_in_effect();
  const auto waiting_since = std::chrono::steady_clock::now();
  auto claimed = scenario.cards->claim(scenario.name, scenario.assigned_card);
  scenario.lock_wait += std::chrono::steady_clock::now() - waiting_since;
  if (!claimed) {
    switch (claimed.error().kind) {
      case zelk_cards::ClaimError::Kind::Interrupted: throw zelk_harness::NotRunInterrupted();
      case zelk_cards::ClaimError::Kind::Leftovers:
        throw ScenarioFailure(claimed.error().message, FailureCause::Infrastructure);
      case zelk_cards::ClaimError::Kind::Failed:
        // The card could not be had: the host's business, not the card's.
        fail_unexpected(claimed.error().message, FailureCause::Infrastructure);
    }
  }
  claim_.emplace(std::move(*claimed));
  if (claim_->listed()) scenario.card = claim_->card();
  previous_claim_ = std::exchange(scenario.claim, &*claim_);
}

DeviceGuard::~DeviceGuard() {
  // More exceptions in flight than when the guard was made means the scenario
  // that holds it is failing right now.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    lock_.failed_holder_mark_.store(true, std::memory_order_release);
  }
  scenario_in_effect().claim = previous_claim_;
}

std::optional<std::uint32_t> DeviceGuard::listed_card() const {
  return claim_->listed() ? std::optional(claim_->card()) : std::nullopt;
}

DeviceGuard device() { return DeviceGuard(DEVICE); }

}  // namespace zelk_runtime
