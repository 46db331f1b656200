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
// /run/lock in a build sandbox); a read-only holder records nothing. The
// holder writes who it is into the file; a waiter shows that record once it
// has waited for more than a second. The descriptor is handed to the runners
// (launch), so a child that a runner leaves behind keeps the card marked busy.
#pragma once

#include <sys/types.h>

#include <chrono>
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

  // This process, running `scenario`, from now on.
  static CardHolder this_process(std::string_view scenario);

  // "pid=1234\nprogram=...\nscenario=...\nsince=...\n"
  std::string record() const;
  // nullopt when `text` is not a whole record.
  static std::optional<CardHolder> parse(std::string_view text);

  friend bool operator==(const CardHolder&, const CardHolder&) = default;
};

// The line a waiter prints, without line feed:
//   waiting for the card lock PATH: held by pid 1234 (hardware_e2e, scenario NAME, since 2026-12-16 10:03:04)
// with ", which has ended; a process it started still holds the card" when
// `holder_ended`, and "held by a process that left no record of itself" when
// there is no record.
std::string card_lock_waiting_line(std::string_view path, const std::optional<CardHolder>& holder, bool holder_ended);

// The path compiled into this program; empty when it has no card lock.
std::string_view default_card_lock_path();

// The path to lock: ZELK_CARD_LOCK_FILE when set (nullopt when empty: no
// lock), else default_card_lock_path() (nullopt when empty).
std::optional<std::string> card_lock_path();

class CardLock {
 public:
  // Opens `path` and waits until it holds the lock, then records `holder`
  // (when the file could be opened for writing). Once it has waited for more
  // than `notice_after`, it writes the waiting line, once, to `notices`.
  // Throws zelk_harness::NotRunInterrupted when the run is interrupted while
  // it waits. The error is a diagnostic without the path: the system's
  // ("Permission denied (os error 13)"), or one for a symbolic link or a file
  // that is not a regular one.
  static std::expected<CardLock, std::string> acquire(const std::string& path, const CardHolder& holder,
                                                      std::FILE* notices,
                                                      std::chrono::milliseconds notice_after = std::chrono::seconds(1));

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
