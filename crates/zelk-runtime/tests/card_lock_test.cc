// The card lock in one process: its file (what is refused, who may share it),
// the holder record and the waiting line, and device() failing on it. Also
// run under ThreadSanitizer: waiters and holders are threads here.
#include "zelk/runtime/card_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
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

#include "zelk/runtime/device_lock.h"
#include "zelk/runtime/scenario_failure.h"
#include "zelk/testing/scratch_directory.h"

extern char** environ;

namespace zelk_runtime {
namespace {

using namespace std::chrono_literals;
using zelk_testing::read_file;
namespace fs = std::filesystem;

class CardLockTest : public ::testing::Test {
 protected:
  const zelk_testing::ScratchDirectory scratch_;
  const fs::path directory_ = scratch_.path();
};

const CardHolder HOLDER{
    .pid = 1234, .program = "hardware_e2e", .scenario = "all_tile_reduction_works", .since = "2026-12-16 10:03:04"};

TEST(CardHolder, RecordsAreOneFixedSizeAndReadBackAndOlderRecordsToo) {
  CardHolder holder = HOLDER;
  holder.started = 98765;
  const std::string record = holder.record();
  EXPECT_EQ(record.size(), CardHolder::RECORD_SIZE);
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
  const auto read_back = CardHolder::parse(odd.record());
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->program, "a?b");
  EXPECT_EQ(read_back->scenario, std::string(160, 's'));
  EXPECT_EQ(odd.record().size(), CardHolder::RECORD_SIZE);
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
  EXPECT_EQ(me.program, "zelk_card_lock_tests");
  EXPECT_EQ(me.scenario, "x_works");
  EXPECT_NE(me.started, 0U);
  EXPECT_TRUE(std::regex_match(me.since, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << me.since;
}

TEST(CardHolder, WaitingLineInEachForm) {
  const std::string_view path = "/run/lock/zelk-t880.lock";
  EXPECT_EQ(card_lock_waiting_line(path, HOLDER, HolderState::Alive),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by pid 1234 (hardware_e2e, scenario "
            "all_tile_reduction_works, since 2026-12-16 10:03:04)");
  EXPECT_EQ(card_lock_waiting_line(path, HOLDER, HolderState::EndedHere),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by pid 1234 (hardware_e2e, scenario "
            "all_tile_reduction_works, since 2026-12-16 10:03:04), which has ended; a process it started still "
            "holds the card");
  EXPECT_EQ(card_lock_waiting_line(path, HOLDER, HolderState::Ended),
            "waiting for the card lock /run/lock/zelk-t880.lock: held by a process that left no record; the last "
            "record, pid 1234, has ended");
  CardHolder outside_a_scenario = HOLDER;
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
  alive.pid = ::getppid();
  alive.started = 0;  // an older record: the pid alone decides
  EXPECT_FALSE(alive.has_ended());
  CardHolder reused = alive;
  reused.started = 1;  // the parent did not start one tick after boot
  EXPECT_TRUE(reused.has_ended());
  EXPECT_TRUE(CardHolder::this_process("x").has_ended()) << "an earlier scenario of this process";
}

TEST_F(CardLockTest, WhatCannotBeLockedIsRefusedWithItsReason) {
  fs::create_directory(directory_ / "a-directory");
  ASSERT_EQ(::mkfifo((directory_ / "a-fifo").c_str(), 0600), 0);
  std::ofstream(directory_ / "target") << "someone's file";
  fs::create_symlink(directory_ / "target", directory_ / "a-symlink");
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
    SCOPED_TRACE(c.name);
    const auto lock = CardLock::acquire((directory_ / c.name).string(), HOLDER, stderr);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), c.diagnostic);
  }
  EXPECT_EQ(read_file(directory_ / "target"), "someone's file") << "nothing is written through the link";
  EXPECT_FALSE(fs::exists(directory_ / "nowhere")) << "nothing is created through the link";
}

TEST_F(CardLockTest, DeviceFailsWithTheUnexpectedErrorAndLeavesTheLockFree) {
  const fs::path link = directory_ / "card.lock";
  fs::create_symlink(directory_ / "elsewhere", link);
  ::setenv("ZELK_CARD_LOCK_FILE", link.c_str(), 1);
  std::string message;
  try {
    auto _device = device();
  } catch (const ScenarioFailure& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message, "unexpected error: card lock " + link.string() +
                         ": refusing a symbolic link (the lock file must be a regular file)");

  // The process-wide lock was let go, and an empty override takes no card lock at all.
  ::setenv("ZELK_CARD_LOCK_FILE", "", 1);
  {
    auto _device = device();
    ASSERT_NE(current_card(), nullptr);
    EXPECT_EQ(current_card()->lock_fd(), -1);
    EXPECT_EQ(current_card()->id(), std::nullopt);
  }
  EXPECT_EQ(current_card(), nullptr);
  ::unsetenv("ZELK_CARD_LOCK_FILE");
  EXPECT_EQ(card_lock_path(), std::string(default_card_lock_path()));
}

TEST_F(CardLockTest, TheHolderRecordsItselfInAFileEveryUserMayLock) {
  const fs::path path = directory_ / "card.lock";
  const mode_t old_umask = ::umask(077);
  auto lock = CardLock::acquire(path.string(), HOLDER, stderr);
  ::umask(old_umask);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666));
  EXPECT_EQ(read_file(path), HOLDER.record());
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(CardHolder::parse(read_file(path)), HOLDER);

  // Held: a second description of the same file cannot lock it.
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  { const CardLock released = std::move(*lock); }
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  EXPECT_EQ(read_file(path), HOLDER.record()) << "the record stays for the next waiter";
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
  if (::geteuid() != 0) {
    for (int i = 0; i < 2; ++i) {
      auto lock = CardLock::acquire(path.string(), CardHolder::this_process("x"), notices);
      ASSERT_TRUE(lock.has_value()) << lock.error();
    }
  } else {
    fs::permissions(directory_, fs::perms(0755));
    const fs::path shared = directory_ / "shared.lock";
    ASSERT_TRUE(CardLock::acquire(shared.string(), HOLDER, stderr).has_value());  // made by root
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      // A read-only file: locked, nothing written, said once.
      for (int i = 0; i < 2; ++i) {
        if (!CardLock::acquire(path.string(), CardHolder::this_process("x"), notices)) ::_exit(11);
      }
      // A file root made for everyone: locked and recorded.
      if (!CardLock::acquire(shared.string(), CardHolder::this_process("y"), notices)) ::_exit(12);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto shared_holder = CardHolder::parse(read_file(shared));
    ASSERT_TRUE(shared_holder.has_value());
    EXPECT_EQ(shared_holder->pid, child);
    EXPECT_EQ(shared_holder->scenario, "y");
  }
  std::fclose(notices);
  EXPECT_EQ(read_file(path), HOLDER.record());
  EXPECT_EQ(read_file(notes), "note: the card lock " + path.string() +
                                  " is read-only for this user, so suites waiting for the card cannot see who holds "
                                  "it\n");
}

// The lock is on the file the path names once it is held: a waiter that got
// the lock of a file removed or replaced meanwhile starts again, and waits
// for whoever holds the file that is there now.
TEST_F(CardLockTest, AWaiterWhoseFileWasReplacedLocksTheNewOne) {
  const fs::path path = directory_ / "card.lock";
  auto first = CardLock::acquire(path.string(), HOLDER, stderr);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    auto lock = CardLock::acquire(path.string(), CardHolder::this_process("next"), stderr, 60s);
    EXPECT_TRUE(lock.has_value());
    acquired = true;
  });
  std::this_thread::sleep_for(100ms);  // the waiter has opened the first file by now, most likely
  // Replaced while held, and the new file held by someone else.
  const fs::path replacement = directory_ / "replacement";
  const int other = ::open(replacement.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  fs::rename(replacement, path);
  { const CardLock released = std::move(*first); }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(acquired.load()) << "the waiter took the lock of a file that is no longer the lock file";
  ::close(other);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(CardHolder::parse(read_file(path))->scenario, "next");
}

pid_t pid_of_an_ended_process() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(CardLockTest, AWaiterNamesTheHolderOnceAfterTheNoticeDelay) {
  CardHolder ended = HOLDER;
  ended.pid = pid_of_an_ended_process();
  CardHolder alive = HOLDER;
  alive.pid = ::getppid();
  CardHolder me = HOLDER;
  me.pid = ::getpid();
  struct Case {
    std::string description;
    std::optional<CardHolder> record;
    HolderState state;
  };
  const Case cases[] = {
      {"a live holder", alive, HolderState::Alive},
      {"a holder that has ended", ended, HolderState::Ended},
      {"an earlier scenario of this process", me, HolderState::EndedHere},
      {"no record", std::nullopt, HolderState::Alive},
  };
  const fs::path path = directory_ / "card.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The holder: a description of its own, as another process would have.
    const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    if (c.record) {
      const std::string record = c.record->record();
      ASSERT_EQ(::write(held, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }

    int notice_pipe[2];
    ASSERT_EQ(::pipe2(notice_pipe, O_CLOEXEC), 0);
    std::FILE* notices = ::fdopen(notice_pipe[1], "w");
    std::atomic<bool> acquired = false;
    std::thread waiter([&] {
      auto lock = CardLock::acquire(path.string(), CardHolder::this_process("next"), notices, 50ms);
      EXPECT_TRUE(lock.has_value());
      acquired = true;
    });
    // The holder lets go once the waiter has said whom it waits for.
    std::string said;
    for (char ch = 0; ch != '\n' && ::read(notice_pipe[0], &ch, 1) == 1;) said += ch;
    EXPECT_FALSE(acquired.load());
    ::close(held);
    waiter.join();
    std::fclose(notices);
    for (char ch = 0; ::read(notice_pipe[0], &ch, 1) == 1;) said += ch;  // and nothing more
    ::close(notice_pipe[0]);
    EXPECT_EQ(said, card_lock_waiting_line(path.string(), c.record, c.state) + "\n");
    EXPECT_EQ(CardHolder::parse(read_file(path))->scenario, "next");
  }
}

}  // namespace
}  // namespace zelk_runtime
