// The card lock: an exclusive flock on the card's lock file, which every
// suite process on the host takes after the process-wide device lock, so that
// two suites never have runners on the card at once.
//
// The file's path is fixed when the suite is built (default_card_lock_path;
// the CMake cache variable ZELK_CARD_LOCK_FILE, /run/lock/zelk-t880.lock by
// default). The suite's environment variable ZELK_CARD_LOCK_FILE overrides
// it; an empty value turns the lock off.
//
// The file is opened without following a symbolic link at the path (another
// user could plant one in a shared directory), created world-writable when
// missing so that every user of the card can record themselves in it, and
// opened read-only when it cannot be opened for writing (a read-only
// /run/lock in a build sandbox); a read-only holder records nothing and says
// so once on stderr. The lock is the lock only while the path still names
// the file that was locked: after flock the holder compares the two (device
// and inode) and starts again on a file that was removed or replaced
// meanwhile, so that removing the file never lets two suites on the card.
// The holder writes who it is into the file, in one write of a fixed-size
// record; a waiter shows that record once it has waited for more than a
// second. The descriptor is handed to the runners (launch), so a child that a
// runner leaves behind keeps the card marked busy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_runtime {

// Who holds the card, as the holder records it.
struct CardHolder {
  pid_t pid = 0;
  std::string program;
  std::string scenario;  // empty outside a scenario
  std::string since;     // local time, "2026-12-16 10:03:04"
  // When the process started, in clock ticks since boot (/proc/PID/stat), so
  // that a pid the system has given to another process since is told apart;
  // 0 when unknown (a record of an older suite).
  std::uint64_t started = 0;

  // This process, running `scenario`, from now on.
  static CardHolder this_process(std::string_view scenario);

  // Whether the recorded process has ended (or its pid now names another
  // process). The record of this very process is one of its own earlier
  // scenarios: a scenario that waits for the card has the device lock, so
  // that one has ended.
  bool has_ended() const;

  // Exactly RECORD_SIZE bytes, written with one write so that a reader never
  // sees half of it:
  //   "pid=1234\nprogram=...\nscenario=...\nsince=...\nstarted=...\n" then
  // spaces and a final line feed. Fields are cut to fit, and a byte below
  // 0x20 in one becomes '?', so each stays one line.
  std::string record() const;
  static constexpr std::size_t RECORD_SIZE = 512;
  // nullopt when `text` is not a whole record. An older suite's record (the
  // first four lines only, no padding) reads too.
  static std::optional<CardHolder> parse(std::string_view text);

  friend bool operator==(const CardHolder&, const CardHolder&) = default;
};

// What a waiter knows of the record in the lock file.
enum class HolderState {
  Alive,      // the recorded process is there
  EndedHere,  // an earlier scenario of this process: what it started holds the card
  Ended,      // another process that has ended: whoever holds the card left no record
};

// The line a waiter prints, without line feed:
//   waiting for the card lock PATH: held by pid 1234 (hardware_e2e, scenario NAME, since 2026-12-16 10:03:04)
// with ", which has ended; a process it started still holds the card" for
// EndedHere; "held by a process that left no record; the last record, pid
// 1234, has ended" for Ended; and "held by a process that left no record of
// itself" when there is no record. The path and the recorded names are shown
// as zelk_text::shown() does, so that bytes planted in the file never reach
// the terminal raw.
std::string card_lock_waiting_line(std::string_view path, const std::optional<CardHolder>& holder, HolderState state);

// The part of the waiting line after "PATH: ": "held by pid 1234 (...)".
std::string card_holder_text(const std::optional<CardHolder>& holder, HolderState state);

// card_holder_text() of the record in the lock file at `path`, read without
// locking it (and without following a symbolic link or waiting on a FIFO).
std::string card_holder_text_at(const std::string& path);

// The lock file of card `card` of a card list, beside `path` (the card lock
// setting): "-card<N>" goes before the file name's extension, or at its end
// when it has none: /run/lock/zelk-t880.lock -> /run/lock/zelk-t880-card2.lock.
std::string card_lock_path_for(std::string_view path, std::uint32_t card);

// The path compiled into this program; empty when it has no card lock.
std::string_view default_card_lock_path();

// The path to lock: ZELK_CARD_LOCK_FILE when set (nullopt when empty: no
// lock), else default_card_lock_path() (nullopt when empty).
std::optional<std::string> card_lock_path();

// A usage problem with ZELK_CARD_LOCK_FILE, checked before anything runs: a
// relative path would make two suites started in two directories lock two
// different files. "invalid ZELK_CARD_LOCK_FILE value 'x.lock': expected an
// absolute path, or an empty value for no card lock".
std::optional<std::string> check_card_lock_variable();

class CardLock {
 public:
  // Opens `path` and waits until it holds the lock, then records `holder`
  // (when the file could be opened for writing). Once it has waited for more
  // than `notice_after`, it writes the waiting line, once, to `notices`; once
  // it has waited for `give_up_after`, it gives up. Throws
  // zelk_harness::NotRunInterrupted when the run is interrupted while it
  // waits. The error is a diagnostic without the path: the system's
  // ("Permission denied (os error 13)"), one for a symbolic link or a file
  // that is not a regular one, or "not had after 30 s: held by pid 1234 (...)".
  static std::expected<CardLock, std::string> acquire(
      const std::string& path, const CardHolder& holder, std::FILE* notices,
      std::chrono::milliseconds notice_after = std::chrono::seconds(1),
      std::optional<std::chrono::milliseconds> give_up_after = std::nullopt);

  // As acquire(), but gives up at once when another holds the lock: nothing
  // then, without an error.
  static std::expected<std::optional<CardLock>, std::string> try_acquire(const std::string& path,
                                                                         const CardHolder& holder, std::FILE* notices);

  CardLock(CardLock&& other) noexcept;
  CardLock& operator=(CardLock&&) = delete;
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;
  // Closes this process's descriptor; the lock is free once no runner's
  // leftover child holds a copy of it either. The record stays, so that a
  // waiter can name whoever held it last.
  ~CardLock();

  // Close-on-exec; launch() clears that for the runner only.
  int fd() const { return fd_; }

 private:
  explicit CardLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace zelk_runtime
