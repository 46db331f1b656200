// A card's claim between processes: an exclusive flock on the card's lock
// file and, beside it, an abstract-namespace Unix socket bound under a name
// made from that file's path. Every suite on the host takes both before its
// runners use the card (card_pool.h), so that two suites never have runners
// on one card at once.
//
// The file is the claim older suites know and where the holder records who
// it is. It is opened without following a symbolic link at the path
// (another user could plant one in a shared directory), created
// world-writable when missing so that every user of the card can record
// themselves in it, and opened read-only when it cannot be opened for
// writing (a read-only /run/lock in a build sandbox); a read-only holder
// records nothing and says so once on stderr. The flock holds only while the
// path still names the locked file: after flock the holder compares the two
// (device and inode) and starts again on a file that was replaced meanwhile.
//
// The socket is what `rm` cannot break: removing the file, or renaming
// another over it, lets a newcomer lock a new file, but binding the card's
// name fails for as long as the holder (or a process that inherited the
// socket from it) lives, and the kernel frees it when the last one ends.
// Abstract socket names are per network namespace and lock file paths per
// mount namespace: two suites in different namespaces of either kind do not
// see each other's claim, as they would not see the same card device files
// either without sharing them on purpose.
//
// The holder writes who it is into the file, in one write of a fixed-size
// record; a waiter shows that record. The descriptors are handed to the
// runners (launch), so that a child a runner leaves behind keeps the card
// marked busy even past the suite's end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk_cards {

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
  // scenarios: a scenario that waits for the card does not hold it, so
  // that one has ended. A start time that cannot be read now says nothing:
  // the process counts as alive.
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
std::string card_lock_waiting_line(std::string_view path, std::string_view holder_text);

// The part of the waiting line after "PATH: ": "held by pid 1234 (...)".
std::string card_holder_text(const std::optional<CardHolder>& holder, HolderState state);

// card_holder_text() of the record in the lock file at `path`, read without
// locking it (and without following a symbolic link or waiting on a FIFO).
std::string card_holder_text_at(const std::string& path);

// The lock file of card `card`, given the card lock setting `path` (card 0's
// file): card 0 locks `path` itself, the file every suite without a card
// list locks, older suites too; for the others "-card<N>" goes before the file
// name's extension, or at its end when it has none:
// /run/lock/zelk-t880.lock -> /run/lock/zelk-t880-card2.lock.
std::string card_lock_path_for(std::string_view path, std::uint32_t card);

// The abstract socket name of the card whose lock file is `path` (without
// the leading zero byte): "zelk-card/<hash of the path>/<file name>".
std::string card_socket_name(std::string_view path);

// Who holds a card now, found without taking it.
struct CardHolderNow {
  // The process that took the card has ended, and what it started (a
  // runner's leftovers) holds it still.
  bool leftovers = false;
  std::string text;  // as card_holder_text() says it: "held by pid 1234 (...)"
};

// Who holds the card whose lock file is `path` (a shared flock tried and let
// go, the socket connected to); nothing when the card is free.
std::optional<CardHolderNow> card_holder_now(const std::string& path);

// The cards that have a lock file beside the card lock setting `path`
// (card_lock_path_for), in ascending order.
std::vector<std::uint32_t> cards_with_lock_files(const std::string& path);

class CardLock {
 public:
  // Another process holds the card.
  struct Busy {
    std::string path;
    bool by_socket = false;  // its lock file was removed or replaced
    // card_holder_text() of what is known of the holder now: the record in
    // the lock file, or what the kernel says of the socket's holder.
    std::string holder_text() const;
  };

  // Takes the card whose lock file is `path` now, without waiting, and
  // records `holder` (when the file could be opened for writing). The error
  // is a diagnostic without the path: the system's ("Permission denied (os
  // error 13)"), or one for a symbolic link or a file that is not a regular
  // one.
  static std::expected<std::variant<CardLock, Busy>, std::string> try_acquire(const std::string& path,
                                                                              const CardHolder& holder,
                                                                              std::FILE* notices);

  CardLock(CardLock&& other) noexcept;
  CardLock& operator=(CardLock&& other) noexcept;
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;
  // Closes this process's descriptors; the card is free once no runner's
  // leftover child holds a copy of them either. The record stays, so that a
  // waiter can name whoever held it last.
  ~CardLock();

  // Both close-on-exec; launches hand them to runners.
  int file_fd() const { return file_fd_; }
  int socket_fd() const { return socket_fd_; }

 private:
  CardLock(int file_fd, int socket_fd) : file_fd_(file_fd), socket_fd_(socket_fd) {}
  void close_all();

  int file_fd_ = -1;
  int socket_fd_ = -1;
};

}  // namespace zelk_cards
