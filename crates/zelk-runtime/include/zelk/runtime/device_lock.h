// The device lock: what a scenario holds while it uses a card, so that at
// most one runner is alive on a card at any time, whatever the harness's
// thread count or the number of suites on the host.
//
// Every scenario takes it first, through `device()`, and keeps the guard in a
// local named `_device` until it ends. The guard holds a claim on a card of
// the run's card pool (zelk/cards/card_pool.h): without a card list the one
// card, and with one any free card of the list, or in a sweep the card
// assigned to the scenario. Its launches run on that card (launch.h): its
// runners inherit the card's claim between processes, and with a card list
// get ZELK_CARD_ID.
//
// `DEVICE` stands for the card: a guard released while its scenario is
// failing (an exception is unwinding through it) sets its failed-holder
// mark, which never clears and changes nothing but what
// `failed_holder_mark()` reports: the next `device()` takes the card all the
// same.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "zelk/cards/card_pool.h"

namespace zelk_runtime {

class DeviceLock {
 public:
  constexpr DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  bool failed_holder_mark() const { return failed_holder_mark_.load(std::memory_order_acquire); }

 private:
  friend class DeviceGuard;

  std::atomic<bool> failed_holder_mark_{false};
};

// Holding a DeviceGuard is holding a card. Not copyable or movable: it lives
// in one scenario's frame from its first step to its end.
class [[nodiscard]] DeviceGuard {
 public:
  explicit DeviceGuard(DeviceLock& lock);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

  // The card held, when it comes from a card list (its runners get
  // ZELK_CARD_ID); nothing without one.
  std::optional<std::uint32_t> listed_card() const;

 private:
  DeviceLock& lock_;
  int exceptions_at_entry_;
  std::optional<zelk_cards::CardClaim> claim_;
  zelk_cards::CardClaim* previous_claim_ = nullptr;
};

// Exists before any scenario runs and lasts for the life of the process.
extern constinit DeviceLock DEVICE;

// Waits for a card of the run (see zelk/cards/card_pool.h) and takes it; a
// marked lock is taken like any other. The time it waited counts as waiting
// for the card, not as the scenario's time, and the card taken is noted for
// the reports. Fails only when the card cannot be had: `unexpected error:
// card lock <path>: <diagnostic>` and the pool's other errors, an
// infrastructure error; NotRunInterrupted (zelk/harness/scenario_context.h)
// when the run has been interrupted, while waiting or before.
DeviceGuard device();

}  // namespace zelk_runtime
