// A card's claim between processes: its file (what is refused, who may
// share it), the socket that removing the file cannot break, the holder
// record and the waiting line.
#include "zelk/cards/card_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "zelk/testing/no_descriptors_left.h"
#include "zelk/testing/scratch_directory.h"

// Exercises the claim on one card from a single test process, helped in the root cases by a forked
// child. The first tests check plain text and values: the record a holder writes, the line a
// waiter prints, whether a record has ended, and the names derived from the lock setting. The
// later ones take real locks in a scratch directory through two helpers: take() hands the lock to
// the caller and throws when it can't, while try_to_take() turns the result into text and lets the
// lock go again. A claim rests on both a file lock and a socket, and a lock object frees the card
// when it is destroyed, so scopes and resets decide what is held at each step.
extern char** environ;

namespace zelk_cards {
namespace {

using namespace std::chrono_literals;
using zelk_testing::read_file;
namespace fs = std::filesystem;

class CardLockTest : public ::testing::Test {
 protected:
  // Must stay above directory_: members are initialised in the order they are declared, and
  // directory_ reads scratch_.path().
  const zelk_testing::ScratchDirectory scratch_;
  const fs::path directory_ = scratch_.path();
};

// No start time is set here. The four-line record of an older suite must parse to a value equal to
// this one, so a missing started line has to give the same default.
const CardHolder HOLDER{
    .pid = 1234, .program = "hardware_e2e", .scenario = "all_tile_reduction_works", .since = "2026-12-16 10:03:04"};

TEST(CardHolder, RecordsAreOneFixedSizeAndReadBackAndOlderRecordsToo) {
  CardHolder holder = HOLDER;
  // The start time lets a reader tell this process from a later one that was given the same pid.
  holder.started = 98765;
  const std::string record = holder.record();
  EXPECT_EQ(record.size(), CardHolder::RECORD_SIZE);
  // The three spaces after the started line are the beginning of the padding. It runs to a final
  // newline, so a record of this size written over another one covers it whole.
  EXPECT_TRUE(
      record.starts_with("pid=1234\nprogram=hardware_e2e\nscenario=all_tile_reduction_works\n"
                         "since=2026-12-16 10:03:04\nstarted=98765\n   "))
      << record;
  EXPECT_TRUE(record.ends_with("  \n"));
  EXPECT_EQ(CardHolder::parse(record), holder);
  // An older suite's record: four lines, nothing after them.
  EXPECT_EQ(CardHolder::parse("pid=1234\nprogram=hardware_e2e\nscenario=all_tile_reduction_works\nsince=2026-12-16 "
                              "10:03:04\n"),
            HOLDER);
  // Control bytes stay inside their line; names too long for the record are cut.
  const CardHolder odd{.pid = 7, .program = "a\nb", .scenario = std::string(1000, 's'), .since = "x", .started = 1};
  // A newline kept in the program name would make "b" a line of its own and the record would no
  // longer parse; it comes back as "?" instead.
  const auto read_back = CardHolder::parse(odd.record());
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->program, "a?b");
  // 1000 characters are cut to 160, which keeps the whole record within its fixed size.
  EXPECT_EQ(read_back->scenario, std::string(160, 's'));
  EXPECT_EQ(odd.record().size(), CardHolder::RECORD_SIZE);
  // Refused in turn: no text, missing lines, a pid that is no number, pid 0, an unknown fifth
  // line, a last line without its newline, and a start time that is no number. The last text has a
  // stray tail between since and started, so a mixture of two records is not taken for either.
  for (const std::string text :
       {"", "pid=1234\nprogram=hardware_e2e\n", "pid=x\nprogram=p\nscenario=s\nsince=t\n",
        "pid=0\nprogram=p\nscenario=s\nsince=t\n", "pid=1\nprogram=p\nscenario=s\nsince=t\nmore\n",
        "pid=1\nprogram=p\nscenario=s\nsince=t", "pid=1\nprogram=p\nscenario=s\nsince=t\nstarted=x\n",
        // a newer record half overwritten by an older suite's shorter one
        "pid=1\nprogram=p\nscenario=s\nsince=t\n-16 10:03:04\nstarted=5\n   \n"}) {
    EXPECT_EQ(CardHolder::parse(text), std::nullopt) << text;
  }
  const CardHolder me = CardHolder::this_process("x_works");
  EXPECT_EQ(me.pid, ::getpid());
  EXPECT_EQ(me.program, "zelk_cards_tests");
  EXPECT_EQ(me.scenario, "x_works");
  // Zero is what a record without a start time holds, so a real one has to differ from it.
  EXPECT_NE(me.started, 0U);
  // Only the shape of the time is checked, since its value changes with each run. regex_match has
  // to match the whole string, so nothing may follow the seconds.
  EXPECT_TRUE(std::regex_match(me.since, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << me.since;
}

// Joins the two steps, holder to text and text to waiting line, so that the tests below check them
// together. The qualified call is needed: this function hides the library's function of the same
// name, and an unqualified call would find only this one, whose parameters differ.
std::string card_lock_waiting_line(std::string_view path, const std::optional<CardHolder>& holder, HolderState state) {
  return zelk_cards::card_lock_waiting_line(path, card_holder_text(holder, state));
}

TEST(CardHolder, WaitingLineInEachForm) {
  const std::string_view path = "/run/lock/zelk-t880.lock";
  EXPECT_EQ(card_lock_waiting_line(path, HOLDER, HolderState::Alive),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by pid 1234 (hardware_e2e, scenario "
            "all_tile_reduction_works, since 2026-12-16 10:03:04)");
  // Here the record is still the right one although its process is gone: a child that inherited
  // the descriptors keeps the card, so the full description stays and the reason is added.
  EXPECT_EQ(card_lock_waiting_line(path, HOLDER, HolderState::EndedHere),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by pid 1234 (hardware_e2e, scenario "
            "all_tile_reduction_works, since 2026-12-16 10:03:04), which has ended; a process it started still "
            "holds the card");
  // Here the record belongs to an earlier holder, so it says nothing of the present one. The line
  // gives only its pid and leaves out the program and scenario.
  EXPECT_EQ(card_lock_waiting_line(path, HOLDER, HolderState::Ended),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by a process that left no record; the last "
            "record, pid 1234, has ended");
  CardHolder outside_a_scenario = HOLDER;
  // An empty scenario drops its whole clause, comma included, rather than printing an empty name.
  outside_a_scenario.scenario.clear();
  EXPECT_EQ(card_lock_waiting_line(path, outside_a_scenario, HolderState::Alive),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by pid 1234 (hardware_e2e, since 2026-12-16 "
            "10:03:04)");
  EXPECT_EQ(card_lock_waiting_line(path, std::nullopt, HolderState::Alive),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by a process that left no record of itself");
  // Bytes planted in the world-writable file never reach the terminal raw.
  const CardHolder planted{.pid = 99,
                           .program = "\x1b[2Jevil",
                           .scenario =
                               "a\x07"
                               "b",
                           .since = "now\xff"};
  EXPECT_EQ(card_lock_waiting_line("/tmp/x\x1b.lock", planted, HolderState::Alive),
            R"(waiting for the card lock "/tmp/x\u{1b}.lock": held by pid 99 ("\u{1b}[2Jevil", scenario "a\u{7}b", )"
            R"(since "now\x{ff}"))");
}

TEST(CardHolder, ARecordOfAnEndedOrReusedPidHasEnded) {
  CardHolder alive = CardHolder::this_process("x");
  // The parent stands in for a live process other than this one; the test's own pid would not do,
  // as its records count as ended.
  alive.pid = ::getppid();
  alive.started = 0;  // an older record: the pid alone decides
  EXPECT_FALSE(alive.has_ended());
  CardHolder reused = alive;
  reused.started = 1;  // the parent did not start one tick after boot
  EXPECT_TRUE(reused.has_ended());
  EXPECT_TRUE(CardHolder::this_process("x").has_ended()) << "an earlier scenario of this process";

  // A start time that cannot be read says nothing of the holder: alive.
  bool ended_without_descriptors = true;
  {
    // While this lives no descriptor can be opened, so the start time of the pid can't be read.
    // The same record that had ended a moment ago must now count as alive, because a wrong "ended"
    // would misreport a real holder.
    const zelk_testing::NoDescriptorsLeft tight;
    ended_without_descriptors = reused.has_ended();
  }
  // Checked after the scope has closed, when descriptors are available again for reporting a
  // failure.
  EXPECT_FALSE(ended_without_descriptors);
}

TEST(CardLockPath, CardZeroLocksTheSettingItselfAndTheOthersAFileBesideIt) {
  struct Case {
    std::string setting;
    std::uint32_t card;
    std::string path;
  };
  // The card number goes before the extension of the file name. A dot in a directory name, as in
  // lock.d, or at the start of the file name, as in .zelk, begins no extension, so there the
  // suffix goes at the end.
  const Case cases[] = {
      {"/run/lock/zelk-t880.lock", 0, "/run/lock/zelk-t880.lock"},
      {"/run/lock/zelk-t880.lock", 2, "/run/lock/zelk-t880-card2.lock"},
      {"/run/lock/zelk-t880", 3, "/run/lock/zelk-t880-card3"},
      {"/run/lock.d/zelk", 1, "/run/lock.d/zelk-card1"},
      {"/run/lock/.zelk", 1, "/run/lock/.zelk-card1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_lock_path_for(c.setting, c.card), c.path) << c.setting << " " << c.card;
  }
  // Two cards must not share a socket name, or holding one would refuse the other.
  EXPECT_NE(card_socket_name("/run/lock/zelk-t880.lock"), card_socket_name("/run/lock/zelk-t880-card1.lock"));
  EXPECT_TRUE(card_socket_name("/run/lock/zelk-t880.lock").ends_with("/zelk-t880.lock"));
  // Linux gives a socket address 108 bytes of path, and an abstract name spends the first on a
  // zero byte, which leaves 107. The path here has 301 characters, so the name has to be
  // shortened.
  EXPECT_LE(card_socket_name("/" + std::string(300, 'x')).size(), 107U) << "fits an abstract socket address";
}

// Takes the card at `path` now or fails the test.
CardLock take(const fs::path& path, const CardHolder& holder = HOLDER, std::FILE* notices = stderr) {
  // There are three outcomes: an error text, Busy, or the lock itself.
  auto taken = CardLock::try_acquire(path.string(), holder, notices);
  // Throws because gtest's ASSERT macros need a function returning void; gtest reports the
  // exception as a failure of the test.
  if (!taken) throw std::runtime_error(taken.error());
  if (!std::holds_alternative<CardLock>(*taken)) throw std::runtime_error("busy");
  // Moved out so that the claim passes to the caller. A caller that ignores the result frees the
  // card at once.
  return std::move(std::get<CardLock>(*taken));
}

// How a try to take the card at `path` ends: "taken", "busy: <holder text>"
// or the error.
std::string try_to_take(const fs::path& path) {
  // The lock lives in this local, so "taken" means the card could be had, not that it is still
  // held after the return. A successful try leaves its own record in a file it may write.
  auto taken = CardLock::try_acquire(path.string(), CardHolder::this_process("other"), stderr);
  if (!taken) return taken.error();
  if (const auto* busy = std::get_if<CardLock::Busy>(&*taken)) return "busy: " + busy->holder_text();
  return "taken";
}

TEST_F(CardLockTest, WhatCannotBeLockedIsRefusedWithItsReason) {
  fs::create_directory(directory_ / "a-directory");
  ASSERT_EQ(::mkfifo((directory_ / "a-fifo").c_str(), 0600), 0);
  std::ofstream(directory_ / "target") << "someone's file";
  fs::create_symlink(directory_ / "target", directory_ / "a-symlink");
  // Following this link with a creating open would make the file "nowhere", which the check at the
  // end looks for.
  fs::create_symlink(directory_ / "nowhere", directory_ / "a-dangling-symlink");
  struct Case {
    std::string name;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"a-symlink", "refusing a symbolic link (the lock file must be a regular file)"},
      {"a-dangling-symlink", "refusing a symbolic link (the lock file must be a regular file)"},
      {"missing-directory/card.lock", "No such file or directory (os error 2)"},
      {"a-directory", "Is a directory (os error 21)"},
      {"a-fifo", "not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(try_to_take(directory_ / c.name), c.diagnostic) << c.name;
  }
  EXPECT_EQ(read_file(directory_ / "target"), "someone's file") << "nothing is written through the link";
  EXPECT_FALSE(fs::exists(directory_ / "nowhere")) << "nothing is created through the link";
}

TEST_F(CardLockTest, TheHolderRecordsItselfInAFileEveryUserMayLock) {
  const fs::path path = directory_ / "card.lock";
  const CardHolder me = CardHolder::this_process("x_works");
  // This umask would turn a requested 0666 into 0600, so the mode check below passes only if the
  // lock sets the mode itself. It is restored at once because the umask belongs to the whole
  // process.
  const mode_t old_umask = ::umask(077);
  std::optional<CardLock> lock = take(path, me);
  ::umask(old_umask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666));
  EXPECT_EQ(read_file(path), me.record());
  // Without close-on-exec on both descriptors, any program started meanwhile would inherit them
  // and keep the card held after its holder let go.
  EXPECT_NE(::fcntl(lock->file_fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(lock->socket_fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(CardHolder::parse(read_file(path)), me);

  // Held: another description of the same file cannot lock it, nor can a
  // second try.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A flock belongs to the open file description, not to the process, so a second open conflicts
  // even here. That is what lets one process play both sides.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  // EndedHere, because the record names the asking process itself, and has_ended() is true for
  // such a record.
  EXPECT_EQ(try_to_take(path), "busy: " + card_holder_text(me, HolderState::EndedHere));
  lock.reset();
  // This now holds the file, so it has to be closed before the last try can succeed.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(read_file(path), me.record()) << "the record stays for the next waiter";
  EXPECT_EQ(try_to_take(path), "taken");
}

// What `rm` or `mv` does to the file never frees the card: the socket holds
// it until its holder lets go, and names the holder meanwhile.
TEST_F(CardLockTest, RemovingOrReplacingTheLockFileDoesNotFreeTheCard) {
  const fs::path path = directory_ / "card.lock";
  std::optional<CardLock> held = take(path, CardHolder::this_process("x_works"));
  // The program name is 15 characters here, one less than the "zelk_cards_tests" of the record:
  // Linux cuts a process's short name to 15 bytes.
  const std::string by_socket =
      fmt::format("busy: held by pid {} (zelk_cards_test), whose lock file was removed or replaced", ::getpid());

  fs::remove(path);
  // The try makes a new file at the path, whose own flock is free. Only the socket, still held
  // under the same name, can refuse it.
  EXPECT_EQ(try_to_take(path), by_socket) << "removed";
  fs::remove(path);  // the try made a new one
  std::ofstream(directory_ / "other") << "x";
  fs::rename(directory_ / "other", path);
  EXPECT_EQ(try_to_take(path), by_socket) << "renamed over";

  held.reset();
  // Whatever file is at the path by now, here the one renamed into place, serves as the lock file.
  EXPECT_EQ(try_to_take(path), "taken");
}

// Another user's file, or a read-only one: lockable all the same. Checked in
// a child that becomes another user (root only), or through the mode bits.
TEST_F(CardLockTest, AFileThisUserCannotWriteIsLockedReadOnlyWithoutARecordAndSaysSoOnce) {
  const fs::path path = directory_ / "card.lock";
  std::ofstream(path) << HOLDER.record();
  fs::permissions(path, fs::perms(0444));
  const fs::path notes = directory_ / "notes";
  std::FILE* notices = std::fopen(notes.c_str(), "w");
  ASSERT_NE(notices, nullptr);
  // Root is not stopped by mode bits, so the read-only case needs a child with another user id.
  if (::geteuid() != 0) {
    // Each lock is freed at the end of its statement, so the second take succeeds; it must not
    // repeat the note.
    for (int i = 0; i < 2; ++i) take(path, CardHolder::this_process("x"), notices);
  } else {
    // The child has to be able to pass through the directory to reach the files in it.
    fs::permissions(directory_, fs::perms(0755));
    const fs::path shared = directory_ / "shared.lock";
    take(shared);  // made by root
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since after setuid the process no longer has the right to change it.
      // The child leaves with _exit so that the copied gtest state and stdio buffers are not run
      // or flushed twice, and each exit code names the step that failed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      // A read-only file: locked, nothing written, said once.
      for (int i = 0; i < 2; ++i) {
        if (try_to_take(path) != "taken") ::_exit(11);
      }
      // A file root made for everyone: locked and recorded.
      auto taken = CardLock::try_acquire(shared.string(), CardHolder::this_process("y"), notices);
      if (!taken || !std::holds_alternative<CardLock>(*taken)) ::_exit(12);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto shared_holder = CardHolder::parse(read_file(shared));
    ASSERT_TRUE(shared_holder.has_value());
    // The child's pid in the record shows that it could write a file root had made, not merely
    // lock it.
    EXPECT_EQ(shared_holder->pid, child);
    EXPECT_EQ(shared_holder->scenario, "y");
  }
  // Closing flushes the stream, so the note can be read back below.
  std::fclose(notices);
  EXPECT_EQ(read_file(path), HOLDER.record());
  if (::geteuid() != 0) {
    EXPECT_EQ(read_file(notes), "note: the card lock " + path.string() +
                                    " is read-only for this user, so suites waiting for the card cannot see who "
                                    "holds it\n");
  }
}

// A lock file another user made for themselves alone: the error names its
// owner and mode and says what to change. Needs root, to be that user.
TEST_F(CardLockTest, AFileNoUserOfTheCardCanOpenNamesItsOwnerAndTheFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  fs::permissions(directory_, fs::perms(0755));
  const fs::path path = directory_ / "card.lock";
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0600));
  // The child's text comes back through this pipe, as a gtest failure inside the child would not
  // reach the parent's result.
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const std::string text = try_to_take(path);
    ::_exit(::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 11);
  }
  ::close(said[1]);
  std::string text;
  char buffer[1024];
  // The loop ends at end of file, which comes only when no write end is open. The parent has
  // therefore closed its own copy first.
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text,
            "Permission denied (os error 13): the file belongs to uid 0 (root) and has mode 0600, but every user of "
            "the card must be able to open it: its owner can make it readable and writable by all (chmod 0666), or "
            "ZELK_CARD_LOCK_FILE can name another file");
}

}  // namespace
}  // namespace zelk_cards
