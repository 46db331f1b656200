// The device lock: what a scenario holds while it uses a card, so that at
// most one runner is alive on a card at any time, whatever the harness's
// thread count or the number of suites on the host.
//
// Without a card list (the default), it is one process-wide lock that stands
// for the one card, `DEVICE`, and behind it the card lock that other suite
// processes on the host take too (card_lock.h). With a card list (--cards,
// zelk/harness/scenario_context.h), there is one such pair per card: the
// process-wide lock becomes one per card, each card has a lock file of its
// own (card_lock_path_for), and a scenario takes any free card of the list,
// or, in a sweep, the card assigned to it.
//
// Every scenario takes it first, through `device()`, and keeps the guard in a
// local named `_device` until it ends. The card it holds is the one its
// launches use (current_card()): its runners inherit its card lock, and with
// a card list get ZELK_CARD_ID. A guard released while its scenario is
// failing (an exception is unwinding through it) sets the failed-holder mark;
// the mark never clears and changes nothing but what `failed_holder_mark()`
// reports: the next `device()` takes the lock all the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "zelk/runtime/card_lock.h"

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

// The card a scenario holds: its id with a card list, and its lock between
// processes when there is a card lock.
class HeldCard {
 public:
  std::optional<std::uint32_t> id() const { return id_; }
  // The card lock's descriptor (close-on-exec; launches hand it to runners),
  // or -1 without a card lock.
  int lock_fd() const { return lock_ ? lock_->fd() : -1; }

 private:
  friend class DeviceGuard;

  std::optional<std::uint32_t> id_;
  std::optional<CardLock> lock_;
};

// The card the calling thread's scenario holds; nullptr outside device().
const HeldCard* current_card();

// Holding a DeviceGuard is holding a card. Not copyable or movable: it lives
// in one scenario's frame from its first step to its end.
class [[nodiscard]] DeviceGuard {
 public:
  // Takes the process-wide lock, then the card lock at `card_lock_path`
  // unless it is nullopt, recording the calling thread's scenario as holder.
  // With a card list, takes a card of the list instead (see device()).
  DeviceGuard(DeviceLock& lock, const std::optional<std::string>& card_lock_path);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  void take_the_card(const std::optional<std::string>& card_lock_path);
  void take_a_card_of_the_list(const std::optional<std::string>& card_lock_path);

  DeviceLock& lock_;
  int exceptions_at_entry_;
  bool holds_device_mutex_ = false;
  HeldCard card_;
  const HeldCard* previous_card_;
};

// Exists before any scenario runs and lasts for the life of the process.
extern constinit DeviceLock DEVICE;

// Without a card list: blocks until DEVICE is free, then until the card lock
// (card_lock_path()) is, and takes both; a marked lock is taken like any
// other. With a card list: takes a card of the list that no scenario of this
// process holds and no other process has locked (the first such in list
// order), or in a sweep the card assigned to the scenario. While every card
// is busy it sleeps until a scenario of this process releases one, and looks
// at the other processes' locks again every quarter of a second.
//
// The time it waited counts as waiting for the card
// (zelk_harness::note_card_wait), and the card taken is noted for the
// reports. Fails only for the card lock: `unexpected error: card lock <path>:
// <diagnostic>`, an infrastructure error, when it cannot be opened or locked
// or was not had within the card wait limit (--lock-timeout), and
// NotRunInterrupted (zelk/harness/scenario_context.h) when the run has been
// interrupted, while waiting or before. Once it has waited more than a second
// for another process, it says who holds the card (with a card list, whom
// each card is held by) once on stderr (card_lock.h).
DeviceGuard device();

}  // namespace zelk_runtime
