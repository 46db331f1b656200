/*
 * Shares the cards of one run among its scenarios and, where a lock path is set, with other
 * processes. A claim scans the slots under the pool's mutex and comes back as a CardClaim, whose
 * destructor gives the card back. Processes left running on a card are registered through the
 * claim while it is still held; they keep the slot busy and its lock taken until they end, which a
 * background thread polls for. Waiting claims sleep on one condition variable that both releases
 * and that thread notify. Claims hold a plain pointer to the pool, so the pool has to outlive
 * them.
 */
#include "zelk/cards/card_pool.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/process/interrupts.h"
#include "zelk/text/quoted.h"
#include "zelk/text/seconds_text.h"

namespace zelk_cards {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zelk_process::Container;
using zelk_process::Liveness;

// Ownership is shared because wait_for_leftovers() copies these out and waits on them without the
// mutex, while the watcher may erase the entry here.
struct CardPool::Lingering {
  std::shared_ptr<Container> container;
  std::string scenario;
};

// The constructor fixes the card, the out-of-service reason and the lock path, so they are read
// without the mutex; the other fields are touched only under it. The lock stays as long as the
// slot is held or something lingers on it, and lingers() is the one place that drops it.
struct CardPool::Slot {
  std::uint32_t card = 0;
  std::optional<std::string> out_of_service;  // why, when it is
  std::optional<std::string> lock_path;
  bool held = false;                 // by a claim of this run
  std::optional<CardLock> lock;      // between processes, while claimed here
  std::vector<Lingering> lingering;  // what runners on it left running
};

// One claim's wait: when it began, and whether it has said so.
struct CardPool::Waiting {
  std::optional<Clock::time_point> since;  // the lock timeout counts from here
  bool noticed = false;
};

namespace {

constexpr auto FIRST_NAP = 5ms;
constexpr auto LONGEST_NAP = 100ms;

std::string in_use_here() { return "in use by another scenario of this suite"; }

}  // namespace

// Joins the entries with commas and leaves out the scenario part when it is empty; no leftovers
// give an empty string.
std::string leftovers_text(const std::vector<std::pair<zelk_process::Leftover, std::string>>& leftovers) {
  std::string text;
  for (const auto& [process, scenario] : leftovers) {
    if (!text.empty()) text += ", ";
    text += fmt::format("pid {} ({})", process.pid, zelk_text::shown(process.name));
    if (!scenario.empty()) text += fmt::format(" of scenario {}", scenario);
  }
  return text;
}

namespace {

// Asks each container for its processes at the time of the call, so a container whose processes
// have just gone adds nothing to the text.
std::vector<std::pair<zelk_process::Leftover, std::string>> members_of(
    const std::vector<std::pair<std::shared_ptr<Container>, std::string>>& lingering) {
  std::vector<std::pair<zelk_process::Leftover, std::string>> members;
  for (const auto& [container, scenario] : lingering) {
    for (zelk_process::Leftover& process : container->members()) members.emplace_back(std::move(process), scenario);
  }
  return members;
}

}  // namespace

CardPool::CardPool(CardPoolSettings settings) : settings_(std::move(settings)) {
  for (const std::uint32_t card : settings_.cards) {
    auto slot = std::make_unique<Slot>();
    slot->card = card;
    if (settings_.lock_path) slot->lock_path = card_lock_path_for(*settings_.lock_path, card);
    // A reason for a card that is not in the run's list matches no slot and is dropped.
    for (const auto& [out, why] : settings_.out_of_service) {
      if (out == card) slot->out_of_service = why;
    }
    slots_.push_back(std::move(slot));
  }
}

// The flag is set under the mutex so that the watcher cannot miss it between its check and its
// sleep. The join comes after the mutex is let go, since the watcher needs it to return from its
// wait.
CardPool::~CardPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

bool CardPool::any_lingers() {
  bool any = false;
  // The call stands left of the || on purpose: lingers() also clears ended containers and drops
  // locks, so it has to run for every slot even once one is known to linger.
  for (const auto& slot : slots_) any = lingers(*slot) || any;
  return any;
}

// Called with the mutex held. One watcher serves all slots, so a second call while it runs has
// nothing to do. Without it, a lock kept for leftovers would be dropped only when some later claim
// or release happened to look.
void CardPool::watch_lingering() {
  if (watching_ || stopping_) return;
  // Joining with the mutex held cannot deadlock: a watcher clears watching_ as its last act under
  // the mutex and never takes it again. Assigning to a thread that is still joinable would
  // terminate the program.
  if (watcher_.joinable()) watcher_.join();  // the last one has ended
  watching_ = true;
  watcher_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_ && any_lingers()) {
      released_.wait_for(lock, 50ms);
    }
    watching_ = false;
    lock.unlock();
    released_.notify_all();
  });
}

// Not a plain query: it forgets containers that have ended and, when none remain and no claim
// holds the slot, drops the lock between processes. The caller holds the mutex.
bool CardPool::lingers(Slot& slot) {
  std::erase_if(slot.lingering,
                [](const Lingering& lingering) { return lingering.container->liveness() == Liveness::Ended; });
  if (slot.lingering.empty() && !slot.held) slot.lock.reset();
  return !slot.lingering.empty();
}

void CardPool::say_once(Waiting& waiting, const std::string& line) {
  if (waiting.noticed) return;
  waiting.noticed = true;
  // The newline is added first so that the whole line goes out in a single write.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), settings_.notices);
  std::fflush(settings_.notices);
}

std::expected<CardClaim, ClaimError> CardPool::claim(std::string_view scenario, std::optional<std::uint32_t> wanted) {
  const CardHolder holder = CardHolder::this_process(scenario);
  const std::optional<std::chrono::milliseconds> lock_timeout = settings_.lock_timeout;
  const Clock::time_point started = Clock::now();
  // With a card list every wait counts against the lock timeout; without one, only
  // a wait for something else than this run's own scenarios.
  Waiting waiting;
  if (settings_.listed) waiting.since = started;
  auto nap = FIRST_NAP;

  std::vector<std::size_t> candidates;
  std::string out_of_service;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // A card asked for by number stays a candidate even when it is out of service; only a claim
    // for any card passes such cards over.
    if (wanted && slots_[i]->card != *wanted) continue;
    if (!wanted && slots_[i]->out_of_service) {
      out_of_service += fmt::format("{}card {} is {}", out_of_service.empty() ? "" : "; ", slots_[i]->card,
                                    *slots_[i]->out_of_service);
      continue;
    }
    candidates.push_back(i);
  }
  if (candidates.empty() && !wanted) {
    return std::unexpected(ClaimError{.message = fmt::format("every card of {} is out of service: {}",
                                                             fmt::join(settings_.cards, ","), out_of_service)});
  }
  if (candidates.empty()) {
    return std::unexpected(ClaimError{.message = fmt::format("card {} is not one of this run's cards", *wanted)});
  }
  const bool one_card = candidates.size() == 1;
  // The cards the claim waits for: the list without those out of service.
  std::string candidate_list;
  // With cards 0, 1 and 2 and card 1 out of service, this gives "0,2".
  for (const std::size_t index : candidates) {
    candidate_list += fmt::format("{}{}", candidate_list.empty() ? "" : ",", slots_[index]->card);
  }

  std::unique_lock lock(mutex_);
  // Each round looks at every candidate before it checks the timeout, so a timeout of zero still
  // gets one try and a card freed at the last moment is still taken. The mutex is held throughout
  // a round and let go only in the wait at its end.
  for (;;) {
    if (zelk_process::interrupting_signal() != 0)
      return std::unexpected(ClaimError{.kind = ClaimError::Kind::Interrupted});
    any_lingers();

    // Why each candidate is busy, for the notice and the error.
    struct Busy {
      std::size_t slot;
      enum class Why { Here, Lingering, Elsewhere } why;
      // Set only when the reason is Elsewhere, which the code that reads it relies on.
      std::optional<CardLock::Busy> elsewhere;
    };
    std::vector<Busy> busy;
    for (const std::size_t index : candidates) {
      Slot& slot = *slots_[index];
      if (slot.held) {
        busy.push_back({index, Busy::Why::Here, std::nullopt});
        continue;
      }
      if (lingers(slot)) {
        busy.push_back({index, Busy::Why::Lingering, std::nullopt});
        continue;
      }
      if (slot.lock_path && !slot.lock) {
        auto taken = CardLock::try_acquire(*slot.lock_path, holder, settings_.notices);
        if (!taken) {
          // A lock that cannot be tried at all ends the claim at once, unlike one that is merely
          // busy, and later candidates are not looked at.
          return std::unexpected(
              ClaimError{.message = fmt::format("card lock {}: {}", zelk_text::shown(*slot.lock_path), taken.error())});
        }
        if (auto* other = std::get_if<CardLock::Busy>(&*taken)) {
          busy.push_back({index, Busy::Why::Elsewhere, std::move(*other)});
          continue;
        }
        slot.lock.emplace(std::move(std::get<CardLock>(*taken)));
      }
      slot.held = true;
      return CardClaim(this, index);
    }

    const bool only_here = std::ranges::all_of(busy, [](const Busy& b) { return b.why == Busy::Why::Here; });
    // Without a card list the clock starts at the first round in which something other than this
    // run's scenarios is in the way. Once started it keeps running, even if later rounds find only
    // own scenarios.
    if (!waiting.since && !only_here) waiting.since = Clock::now();
    const auto lingering_of = [&](const Slot& slot) {
      std::vector<std::pair<std::shared_ptr<Container>, std::string>> lingering;
      for (const Lingering& l : slot.lingering) lingering.emplace_back(l.container, l.scenario);
      return leftovers_text(members_of(lingering));
    };
    const auto busy_text = [&](const Busy& b) -> std::string {
      switch (b.why) {
        case Busy::Why::Here: return in_use_here();
        case Busy::Why::Lingering: return "processes left running: " + lingering_of(*slots_[b.slot]);
        case Busy::Why::Elsewhere: return b.elsewhere->holder_text();
      }
      return {};
    };
    const bool past_lock_timeout = lock_timeout && waiting.since && Clock::now() - *waiting.since >= *lock_timeout;
    const bool notice_due = !waiting.noticed && !only_here && waiting.since &&
                            Clock::now() - (settings_.listed ? started : *waiting.since) > settings_.notice_after;
    if (past_lock_timeout || notice_due) {
      std::string message;
      std::string line;
      if (one_card) {
        const Busy& b = busy.front();
        const Slot& slot = *slots_[b.slot];
        switch (b.why) {
          case Busy::Why::Here:
            // Only a timeout leads here, since no notice is due while the sole candidate is held
            // by this run, so lock_timeout has a value. That is also why no waiting line is set.
            message = fmt::format("card {} not had after {} s: {}", slot.card, zelk_text::seconds_text(*lock_timeout),
                                  in_use_here());
            break;
          case Busy::Why::Lingering: {
            const std::string processes = lingering_of(slot);
            message = fmt::format("processes left running by earlier runners did not end within {} s: {}",
                                  lock_timeout ? zelk_text::seconds_text(*lock_timeout) : "", processes);
            line = "waiting for processes left running: " + processes;
            break;
          }
          case Busy::Why::Elsewhere: {
            const std::string holder_text = b.elsewhere->holder_text();
            message = fmt::format("card lock {}: not had after {} s: {}", zelk_text::shown(*slot.lock_path),
                                  lock_timeout ? zelk_text::seconds_text(*lock_timeout) : "", holder_text);
            line = card_lock_waiting_line(*slot.lock_path, holder_text);
            break;
          }
        }
      } else {
        std::string holders;
        for (const Busy& b : busy) {
          if (!holders.empty()) holders += "; ";
          holders += fmt::format("card {}: {}", slots_[b.slot]->card, busy_text(b));
        }
        message = fmt::format("no card of {} had after {} s: {}", candidate_list,
                              lock_timeout ? zelk_text::seconds_text(*lock_timeout) : "", holders);
        line = fmt::format("waiting for a free card of {}: {}", candidate_list, holders);
      }
      if (past_lock_timeout) {
        const bool leftovers = one_card && busy.front().why == Busy::Why::Lingering;
        return std::unexpected(ClaimError{.kind = leftovers ? ClaimError::Kind::Leftovers : ClaimError::Kind::Failed,
                                          .message = std::move(message)});
      }
      if (!line.empty()) say_once(waiting, line);
      waiting.noticed = true;
    }

    // A card released here wakes this wait; other processes and leftovers
    // are looked at again after a nap that grows to LONGEST_NAP.
    auto sleep_for = only_here ? LONGEST_NAP : nap;
    if (lock_timeout && waiting.since) {
      // Wakes just past the deadline instead of sleeping through it: with 39.5 ms left, a nap of
      // 100 ms is cut to 40 + 1 = 41 ms.
      sleep_for = std::min(
          sleep_for, std::chrono::ceil<std::chrono::milliseconds>(*waiting.since + *lock_timeout - Clock::now()) + 1ms);
    }
    released_.wait_for(lock, std::max(sleep_for, 1ms));
    // The naps run 5, 10, 20, 40, 80 and then 100 ms.
    nap = std::min(nap * 2, LONGEST_NAP);
  }
}

void CardPool::release(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    Slot& slot = *slots_[index];
    // Cleared before lingers() is called, which keeps the lock while the slot counts as held.
    slot.held = false;
    lingers(slot);
  }
  released_.notify_all();
}

// The emptied source no longer points at the pool, so its destructor releases nothing and the card
// is given back once.
CardClaim::CardClaim(CardClaim&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), slot_(other.slot_) {}

CardClaim::~CardClaim() {
  if (pool_ != nullptr) pool_->release(slot_);
}

std::uint32_t CardClaim::card() const { return pool_->slots_[slot_]->card; }

bool CardClaim::listed() const { return pool_->settings_.listed; }

// Empty when the pool has no lock path. The descriptors still belong to the lock in the slot; the
// caller only borrows their numbers.
std::vector<int> CardClaim::inherited_fds() const {
  std::lock_guard lock(pool_->mutex_);
  const auto& held = pool_->slots_[slot_]->lock;
  if (!held) return {};
  return {held->file_fd(), held->socket_fd()};
}

// Has to come before the claim is destroyed: release() then finds the container and keeps the
// lock, where otherwise it would drop it.
void CardClaim::keep_while_alive(std::shared_ptr<Container> leftovers, std::string scenario) {
  std::lock_guard lock(pool_->mutex_);
  pool_->slots_[slot_]->lingering.push_back({.container = std::move(leftovers), .scenario = std::move(scenario)});
  pool_->watch_lingering();
}

// Waits while the claim keeps its card, with the timeout counted from this call. Leftovers that
// have already ended count as success, even past the timeout or after an interrupt.
std::expected<void, ClaimError> CardClaim::wait_for_leftovers() {
  CardPool& pool = *pool_;
  const auto lock_timeout = pool.settings_.lock_timeout;
  const Clock::time_point started = Clock::now();
  CardPool::Waiting waiting;
  for (;;) {
    // The copies keep the containers alive for the wait below, which runs without the mutex so
    // that other claims and releases can go on.
    std::vector<std::pair<std::shared_ptr<Container>, std::string>> lingering;
    {
      std::lock_guard lock(pool.mutex_);
      CardPool::Slot& slot = *pool.slots_[slot_];
      if (!pool.lingers(slot)) return {};
      for (const auto& l : slot.lingering) lingering.emplace_back(l.container, l.scenario);
    }
    if (zelk_process::interrupting_signal() != 0)
      return std::unexpected(ClaimError{.kind = ClaimError::Kind::Interrupted});
    const Clock::duration waited = Clock::now() - started;
    if (lock_timeout && waited >= *lock_timeout) {
      return std::unexpected(ClaimError{
          .kind = ClaimError::Kind::Leftovers,
          .message = fmt::format("processes left running by earlier runners did not end within {} s: {}",
                                 zelk_text::seconds_text(*lock_timeout), leftovers_text(members_of(lingering)))});
    }
    if (!waiting.noticed && waited > pool.settings_.notice_after) {
      pool.say_once(waiting, "waiting for processes left running: " + leftovers_text(members_of(lingering)));
    }
    std::vector<Container*> containers;
    for (const auto& [container, scenario] : lingering) containers.push_back(container.get());
    // Sleeps until the notice is due, then in stretches of up to a minute. With a notice after 1 s
    // and 250.4 ms waited, 749.6 ms rounds up to 750 and the extra one makes 751, so the next
    // round is past the strict comparison above.
    auto chunk = waiting.noticed
                     ? std::chrono::milliseconds(60'000)
                     : std::chrono::ceil<std::chrono::milliseconds>(pool.settings_.notice_after - waited) + 1ms;
    if (lock_timeout)
      chunk = std::min(chunk, std::chrono::ceil<std::chrono::milliseconds>(*lock_timeout - waited) + 1ms);
    zelk_process::wait_until_ended(containers, std::max(chunk, 1ms));
  }
}

}  // namespace zelk_cards
