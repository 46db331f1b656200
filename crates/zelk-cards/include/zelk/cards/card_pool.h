// The cards of one run and who holds them: the one owner of every claim on
// a card, in this process and between processes.
//
// A scenario claims a card before its runners use it and holds the claim
// (a CardClaim, released on every path, exceptions included) to its end.
// The pool hands out a card only when
//   - no other scenario of this run holds it,
//   - nothing a runner on it left running is still alive here (a claim
//     keeps its card while the containers it was given live, past the
//     claim's own end), and
//   - no other process holds it (card_lock.h: the lock file and the socket,
//     kept as long as the card is claimed here).
// So at most one runner lives on a card at any time, across threads and
// processes, and what a runner leaves behind keeps its card, and only its
// card, busy.
//
// Without a card list the pool has one card: card 0, or the card an
// inherited ZELK_CARD_ID names, and its lock file is the card lock setting
// itself, the file every suite without a list locks, older ones too. With a
// card list a claim takes the first free card of the list in list order, or
// in a sweep the one card it names.
//
// A card whose claim has ended is given up between processes as soon as
// nothing its runners left lives: a thread of the pool looks at such cards
// every 50 ms while there are any.
//
// Cards out of service (unhealthy) are passed over by claims for any card;
// when every card is, each such claim fails at once naming them.
//
// A claim that has to wait says once, after a second, on `notices`, what it
// waits for, and gives up at the lock timeout (--lock-timeout). Waiting for
// another scenario of this run without a card list is the ordinary queue of
// --test-threads: it says nothing and has no limit. Cards held by other
// processes are looked at again, soon at first and then every 100 ms; a
// card released here wakes the waiters at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelk/cards/card_lock.h"
#include "zelk/process/container.h"

namespace zelk_cards {

struct CardPoolSettings {
  // The cards in the order given; without a card list, the one card.
  std::vector<std::uint32_t> cards{0};
  // The cards come from a card list: runners are told which card is theirs.
  bool listed = false;
  // Card 0's lock file (card_lock_path_for gives the others'); none: no
  // claim between processes.
  std::optional<std::string> lock_path{};
  // How long one wait for a card, or for what runners left on it, may last
  // (--lock-timeout); none: for ever.
  std::optional<std::chrono::milliseconds> lock_timeout{};
  std::chrono::milliseconds notice_after = std::chrono::seconds(1);
  std::FILE* notices = stderr;
  // Cards out of service (unhealthy: card_health.h), each with why: a claim
  // for any free card never takes one. A claim for one named card (a sweep)
  // takes it all the same.
  std::vector<std::pair<std::uint32_t, std::string>> out_of_service{};
};

struct ClaimError {
  // Leftovers: what runners left on the card outlived the lock timeout; the
  // message says so as it is. Failed: the card could not be had; the
  // message is a diagnostic for "unexpected error: ".
  enum class Kind { Interrupted, Failed, Leftovers };
  Kind kind = Kind::Failed;
  // What went wrong, for "unexpected error: <message>":
  //   "card lock /run/lock/zelk-t880.lock: not had after 30 s: held by pid 1234 (...)"
  //   "card lock PATH: Permission denied (os error 13)..."
  //   "processes left running by earlier runners did not end within 0.5 s: pid 1234 (sleep) of scenario NAME"
  //   "no card of 0,1 had after 2 s: card 0: held by ...; card 1: in use by another scenario of this suite"
  //   "card 1 not had after 2 s: in use by another scenario of this suite"
  //   "every card of 0,1 is out of service: card 0 is unhealthy since ...; card 1 is ..."
  std::string message{};
};

class CardPool;

class [[nodiscard]] CardClaim {
 public:
  CardClaim(CardClaim&& other) noexcept;
  CardClaim& operator=(CardClaim&&) = delete;
  CardClaim(const CardClaim&) = delete;
  CardClaim& operator=(const CardClaim&) = delete;
  // Back to the pool; the card stays claimed while what its runners left lives.
  ~CardClaim();

  std::uint32_t card() const;
  // Whether runners are to be told their card (ZELK_CARD_ID).
  bool listed() const;
  // The claim's descriptors between processes, which runners inherit so that
  // what they leave behind keeps the card busy; none without a card lock.
  std::vector<int> inherited_fds() const;

  // A runner of `scenario` on this card left `leftovers` running: the card
  // stays claimed, here and for other processes, until nothing in it lives.
  void keep_while_alive(std::shared_ptr<zelk_process::Container> leftovers, std::string scenario);

  // Waits until what runners on this card left running has ended, before
  // the next launch; says once after a second whom it waits for
  // ("waiting for processes left running: pid 1234 (sleep) of scenario NAME").
  std::expected<void, ClaimError> wait_for_leftovers();

 private:
  friend class CardPool;
  CardClaim(CardPool* pool, std::size_t slot) : pool_(pool), slot_(slot) {}

  CardPool* pool_;
  std::size_t slot_;
};

class CardPool {
 public:
  explicit CardPool(CardPoolSettings settings);
  // Closes every claim between processes still held. Destroy claims first.
  ~CardPool();
  CardPool(const CardPool&) = delete;
  CardPool& operator=(const CardPool&) = delete;

  // Waits for a card for `scenario` (recorded as the holder): `wanted`, or
  // without it any free card. Fails when the run is interrupted (Interrupted),
  // and when a card cannot be had: its lock file cannot be used, or the lock
  // timeout has passed.
  std::expected<CardClaim, ClaimError> claim(std::string_view scenario,
                                             std::optional<std::uint32_t> wanted = std::nullopt);

  const CardPoolSettings& settings() const { return settings_; }

 private:
  friend class CardClaim;
  struct Lingering;
  struct Slot;
  struct Waiting;

  void release(std::size_t slot);
  // Under mutex_: drops the containers that have ended; true when one still lives.
  bool lingers(Slot& slot);
  // Under mutex_: lingers() for every card; true when one still lingers.
  bool any_lingers();
  void say_once(Waiting& waiting, const std::string& line);
  // Under mutex_: starts the thread that gives up cards once what lingers
  // on them has ended, unless it runs.
  void watch_lingering();

  const CardPoolSettings settings_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable released_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread watcher_;
  bool watching_ = false;
  bool stopping_ = false;
};

// "pid 1234 (sleep) of scenario NAME, pid 1240 (sleep) of scenario NAME":
// the processes named as zelk_text::shown() shows them.
std::string leftovers_text(const std::vector<std::pair<zelk_process::Leftover, std::string>>& leftovers);

}  // namespace zelk_cards
