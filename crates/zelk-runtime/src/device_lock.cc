#include "zelk/runtime/device_lock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/harness/scenario_context.h"
#include "zelk/runtime/launch.h"
#include "zelk/runtime/scenario_failure.h"

namespace zelk_runtime {

constinit DeviceLock DEVICE;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto NOTICE_AFTER = 1s;
// How often a scenario waiting for a card of the list looks at the other
// processes' locks again; a card released in this process wakes it at once.
constexpr auto OTHER_PROCESSES_POLL = 250ms;

thread_local const HeldCard* t_current_card = nullptr;

// Which cards of the list the scenarios of this process hold.
class CardsInUse {
 public:
  static CardsInUse& instance() {
    static CardsInUse cards;
    return cards;
  }

  // Marks `card` as held here unless it already is; true when it was free.
  bool claim(std::uint32_t card) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(held_, card) != held_.end()) return false;
    held_.push_back(card);
    return true;
  }

  void release(std::uint32_t card) {
    {
      std::lock_guard lock(mutex_);
      std::erase(held_, card);
    }
    released_.notify_all();
  }

  bool held_here(std::uint32_t card) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(held_, card) != held_.end();
  }

  // Sleeps until a card is released here, or `at_most`.
  void wait_for_release(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, at_most);
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::uint32_t> held_;
};

[[noreturn]] void fail_card_lock(const std::string& path, const std::string& diagnostic) {
  // The card could not be had: the host's business, not the card's.
  fail_unexpected(fmt::format("card lock {}: {}", path, diagnostic), FailureCause::Infrastructure);
}

bool past(std::optional<std::chrono::milliseconds> limit, Clock::time_point started) {
  return limit && Clock::now() - started >= *limit;
}

}  // namespace

const HeldCard* current_card() { return t_current_card; }

DeviceGuard::DeviceGuard(DeviceLock& lock, const std::optional<std::string>& card_lock_path)
    : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()), previous_card_(t_current_card) {
  const auto waiting_since = Clock::now();
  if (zelk_harness::card_list().empty()) {
    take_the_card(card_lock_path);
  } else {
    take_a_card_of_the_list(card_lock_path);
  }
  zelk_harness::note_card_wait(Clock::now() - waiting_since);
  if (card_.id_) zelk_harness::note_card_taken(*card_.id_);
  t_current_card = &card_;
}

void DeviceGuard::take_the_card(const std::optional<std::string>& card_lock_path) {
  std::unique_lock held(lock_.mutex_);
  // A scenario that was waiting here when the run was interrupted does not start.
  zelk_harness::throw_if_interrupted();
  if (card_lock_path) {
    auto card_lock = CardLock::acquire(*card_lock_path, CardHolder::this_process(zelk_harness::current_scenario_name()),
                                       stderr, NOTICE_AFTER, zelk_harness::card_wait_limit());
    if (!card_lock) fail_card_lock(*card_lock_path, card_lock.error());
    card_.lock_.emplace(std::move(*card_lock));
  }
  held.release();
  holds_device_mutex_ = true;
}

void DeviceGuard::take_a_card_of_the_list(const std::optional<std::string>& card_lock_path) {
  const auto cards = zelk_harness::card_list();
  const std::optional<std::chrono::milliseconds> limit = zelk_harness::card_wait_limit();
  const CardHolder holder = CardHolder::this_process(zelk_harness::current_scenario_name());
  CardsInUse& in_use = CardsInUse::instance();
  const Clock::time_point started = Clock::now();

  // A sweep: the one card assigned, waiting for it as for the single card.
  if (const std::optional<std::uint32_t> assigned = zelk_harness::assigned_card()) {
    while (!in_use.claim(*assigned)) {
      zelk_harness::throw_if_interrupted();
      if (past(limit, started)) {
        fail_unexpected(fmt::format("card {} not had after {} s: in use by another scenario of this suite", *assigned,
                                    seconds_text(*limit)),
                        FailureCause::Infrastructure);
      }
      in_use.wait_for_release(OTHER_PROCESSES_POLL);
    }
    card_.id_ = assigned;
    if (card_lock_path) {
      const std::string path = card_lock_path_for(*card_lock_path, *assigned);
      std::optional<std::chrono::milliseconds> left;
      if (limit)
        left = std::max(0ms, *limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
      auto card_lock = CardLock::acquire(path, holder, stderr, NOTICE_AFTER, left);
      if (!card_lock) {
        in_use.release(*assigned);
        fail_card_lock(path, card_lock.error());
      }
      card_.lock_.emplace(std::move(*card_lock));
    }
    return;
  }

  bool noticed = false;
  for (;;) {
    zelk_harness::throw_if_interrupted();
    bool held_elsewhere = false;
    for (const std::uint32_t card : cards) {
      if (!in_use.claim(card)) continue;
      if (!card_lock_path) {
        card_.id_ = card;
        return;
      }
      const std::string path = card_lock_path_for(*card_lock_path, card);
      auto card_lock = CardLock::try_acquire(path, holder, stderr);
      if (!card_lock) {
        in_use.release(card);
        fail_card_lock(path, card_lock.error());
      }
      if (*card_lock) {
        card_.id_ = card;
        card_.lock_.emplace(std::move(**card_lock));
        return;
      }
      in_use.release(card);  // another process has it
      held_elsewhere = true;
    }
    // Every card is busy: say whose each is, once, and give up at the limit.
    const auto holders = [&] {
      std::string text;
      for (const std::uint32_t card : cards) {
        if (!text.empty()) text += "; ";
        text += fmt::format("card {}: {}", card,
                            in_use.held_here(card) || !card_lock_path
                                ? "in use by another scenario of this suite"
                                : card_holder_text_at(card_lock_path_for(*card_lock_path, card)));
      }
      return text;
    };
    if (past(limit, started)) {
      fail_unexpected(
          fmt::format("no card of {} had after {} s: {}", fmt::join(cards, ","), seconds_text(*limit), holders()),
          FailureCause::Infrastructure);
    }
    // Waiting for the suite's own scenarios is the usual queue and says
    // nothing; waiting for another process is worth a line, as for one card.
    if (!noticed && held_elsewhere && Clock::now() - started > NOTICE_AFTER) {
      const std::string line = fmt::format("waiting for a free card of {}: {}\n", fmt::join(cards, ","), holders());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      noticed = true;
    }
    in_use.wait_for_release(OTHER_PROCESSES_POLL);
  }
}

DeviceGuard::~DeviceGuard() {
  // More exceptions in flight than when the guard was made means the scenario
  // that holds it is failing right now.
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    lock_.failed_holder_mark_.store(true, std::memory_order_release);
  }
  t_current_card = previous_card_;
  card_.lock_.reset();
  if (holds_device_mutex_) {
    lock_.mutex_.unlock();
  } else if (card_.id_) {
    CardsInUse::instance().release(*card_.id_);
  }
}

DeviceGuard device() { return DeviceGuard(DEVICE, card_lock_path()); }

}  // namespace zelk_runtime
