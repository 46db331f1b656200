// The cards of one run: who gets which, what a claim waits for and says,
// what keeps a card claimed after its claim, and what the lock timeout and an
// interrupt do. Claims are threads here, as scenarios are; other processes
// are stood for by a second pool on the same lock files, or by a flock the
// test holds itself.
#include "zelk/cards/card_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "zelk/process/interrupts.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_cards {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zelk_process::Liveness;

// A container whose liveness the test sets.
class FakeLeftovers final : public zelk_process::Container {
 public:
  // Atomic because tests change it in one thread while a claim in another may be asking for it.
  std::atomic<bool> alive{true};

  void started(pid_t, bool) override {}
  std::vector<zelk_process::Leftover> leftovers() override { return members(); }
  Liveness liveness() override { return alive ? Liveness::Alive : Liveness::Ended; }
  std::vector<zelk_process::Leftover> members() override {
    if (!alive) return {};
    // The pid is only text for the messages; no process is looked up or signalled through this
    // class.
    return {{.pid = 4242, .name = "sleep"}};
  }
  void signal_all(int) override {}
  // Ends the pretended process by changing the flag, so members() is empty and liveness() says
  // Ended from then on.
  void kill_all() override { alive = false; }
  zelk_process::Containment kind() const override { return zelk_process::Containment::ProcessGroup; }
};

// Notices said to a pipe, read back whole.
class Notices {
 public:
  Notices() {
    int fds[2];
    // Non-blocking, so that said() can stop at an empty pipe. The write end stays open for the
    // life of this object, and a blocking read would wait there for good.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    read_end_ = fds[0];
    // The stream takes over the write end, and fclose in the destructor closes it.
    file_ = ::fdopen(fds[1], "w");
  }
  ~Notices() {
    std::fclose(file_);
    ::close(read_end_);
  }
  std::FILE* file() const { return file_; }
  // Empties the pipe, so each call returns only what was said since the last one. It does not
  // flush the stream: text shows up here once the writer has flushed it.
  std::string said() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(read_end_, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
  }

 private:
  int read_end_;
  std::FILE* file_;
};

class CardPoolTest : public ::testing::Test {
 protected:
  // The interrupt is state of the whole process; left set, it would end the claims of the tests
  // that follow.
  void TearDown() override { zelk_process::reset_interrupt_for_testing(); }

  CardPoolSettings settings(std::vector<std::uint32_t> cards, bool listed,
                            std::optional<std::chrono::milliseconds> lock_timeout = std::nullopt) {
    // The notice delay is short so that limits of a few hundred milliseconds are still well past
    // it. The stream belongs to the fixture, whose members outlive a pool made inside a test.
    // Without a lock timeout the wait has no limit.
    return {.cards = std::move(cards),
            .listed = listed,
            .lock_path = lock_path_.string(),
            .lock_timeout = lock_timeout,
            .notice_after = 50ms,
            .notices = notices_.file()};
  }

  // The claim's error message, or "card N" for the card it got.
  static std::string outcome(std::expected<CardClaim, ClaimError> claimed) {
    // The claim is passed by value and dies with the call, so a card reported by outcome() is
    // given back straight away. Tests that need a card to stay taken keep the claim in a variable.
    if (!claimed) {
      return claimed.error().kind == ClaimError::Kind::Interrupted ? "interrupted" : claimed.error().message;
    }
    return fmt::format("card {}", claimed->card());
  }

  const zelk_testing::ScratchDirectory scratch_;
  const fs::path lock_path_ = scratch_.path() / "card.lock";
  Notices notices_;
};

TEST_F(CardPoolTest, ACardListHandsOutTheFirstFreeCardAndEachCardHasItsLockFile) {
  // The order of the list counts, not the numbers: with {2, 0, 1} the first claim gets card 2 and
  // the second card 0.
  CardPool pool(settings({2, 0, 1}, true));
  auto first = pool.claim("a_works");
  auto second = pool.claim("b_works");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->card(), 2U);
  EXPECT_EQ(second->card(), 0U);
  EXPECT_TRUE(first->listed());
  EXPECT_EQ(first->inherited_fds().size(), 2U) << "the lock file and the socket";
  EXPECT_TRUE(fs::exists(scratch_.path() / "card-card2.lock"));
  EXPECT_TRUE(fs::exists(lock_path_)) << "card 0 locks the setting itself";

  // Another process (a second pool on the same files) gets what is left.
  CardPool other(settings({0, 1, 2}, true));
  // The two claims above are still alive, so cards 2 and 0 are refused through their lock files
  // and only card 1 is left.
  EXPECT_EQ(outcome(other.claim("c_works")), "card 1");
}

TEST_F(CardPoolTest, ACardOutOfServiceIsNeverHandedOutUnlessNamedAndAllOutIsAnError) {
  CardPoolSettings some_out = settings({0, 1, 2}, true, 100ms);
  some_out.out_of_service = {{1, "unhealthy since 2026-12-18 03:12 (by hand: fan)"}};
  CardPool pool(std::move(some_out));
  // Optional, so that the test can give card 0 back halfway through.
  std::optional<CardClaim> first = *pool.claim("a_works");
  const CardClaim second = *pool.claim("b_works");
  EXPECT_EQ(first->card(), 0U);
  EXPECT_EQ(second.card(), 2U);
  // Card 1 is free the whole time, yet the message lists only the cards in service, 0 and 2. The
  // 100 ms limit is shown as 0.1 s.
  EXPECT_EQ(outcome(pool.claim("c_works")),
            "no card of 0,2 had after 0.1 s: card 0: in use by another scenario "
            "of this suite; card 2: in use by another scenario of this suite")
      << "waits for a card in service, never takes the one out";
  // Frees card 0, so the next claim gets card 1 because it asked for it and not because nothing
  // else was left.
  first.reset();
  // A sweep names its card, and takes it.
  EXPECT_EQ(outcome(pool.claim("d_works", 1)), "card 1");

  CardPoolSettings all_out = settings({0, 1}, true, 100ms);
  all_out.out_of_service = {{0, "unhealthy since x (by hand: a)"}, {1, "of unknown health: card-1.health: bad"}};
  CardPool none(std::move(all_out));
  EXPECT_EQ(outcome(none.claim("a_works")),
            "every card of 0,1 is out of service: card 0 is unhealthy since x (by hand: a); card 1 is of unknown "
            "health: card-1.health: bad");
  // The claim for c_works waited 100 ms, past the 50 ms notice delay, but for this run's own
  // scenarios, and such a wait prints nothing.
  EXPECT_EQ(notices_.said(), "");
}

TEST_F(CardPoolTest, AScenarioOfThisRunWaitsForTheCardWithoutLimitAndSaysNothing) {
  CardPool pool(settings({0}, false, 100ms));
  std::optional<CardClaim> held = *pool.claim("a_works");
  std::atomic<bool> got = false;
  // Has to be a second thread, as the claim blocks until this one lets the card go.
  std::thread next([&] {
    EXPECT_EQ(outcome(pool.claim("b_works")), "card 0");
    got = true;
  });
  std::this_thread::sleep_for(300ms);  // past the lock timeout and the notice delay
  // Still false after 300 ms against a limit of 100 ms: the claim has neither got the card nor
  // given up, since either would have set the flag.
  EXPECT_FALSE(got.load());
  held.reset();
  next.join();
  EXPECT_EQ(notices_.said(), "");
}

TEST_F(CardPoolTest, AWaitForAnotherProcessSaysOnceWhomItWaitsForAndGivesUpAtTheLimit) {
  // Plays the other process. It needs no limit, as both cards are free when it claims them.
  CardPool holder(settings({0, 1}, true));
  const CardClaim zero = *holder.claim("x_works", 0);
  const CardClaim one = *holder.claim("x_works", 1);
  // The text is built from the record in the lock file, which names this very process, so the
  // state to expect is EndedHere.
  const std::string record =
      card_holder_text(CardHolder::parse(zelk_testing::read_file(lock_path_)), HolderState::EndedHere);
  struct Case {
    std::string description;
    std::vector<std::uint32_t> cards;
    bool listed;
    std::optional<std::uint32_t> wanted;
    std::string message;
    std::string notice;
  };
  const std::string path = lock_path_.string();
  const std::string path1 = (scratch_.path() / "card-card1.lock").string();
  const std::string record1 =
      card_holder_text(CardHolder::parse(zelk_testing::read_file(path1)), HolderState::EndedHere);
  // A single card and a card asked for by number are reported by lock path; a choice from a list
  // names each card with its holder. The notice is due at 50 ms and the error at 300 ms, so each
  // case sees both.
  const Case cases[] = {
      {"the one card",
       {0},
       false,
       std::nullopt,
       fmt::format("card lock {}: not had after 0.3 s: {}", path, record),
       fmt::format("waiting for the card lock {}: {}\n", path, record)},
      {"a sweep's card",
       {0, 1},
       true,
       1,
       fmt::format("card lock {}: not had after 0.3 s: {}", path1, record1),
       fmt::format("waiting for the card lock {}: {}\n", path1, record1)},
      {"any card of a list",
       {0, 1},
       true,
       std::nullopt,
       fmt::format("no card of 0,1 had after 0.3 s: card 0: {}; card 1: {}", record, record1),
       fmt::format("waiting for a free card of 0,1: card 0: {}; card 1: {}\n", record, record1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // A fresh pool for each case, with its own cards and the short limit, while the holder pool
    // keeps both cards throughout.
    CardPool pool(settings(c.cards, c.listed, 300ms));
    EXPECT_EQ(outcome(pool.claim("y_works", c.wanted)), c.message);
    // said() has emptied the pipe after each case, so an exact match also shows that the notice
    // came once.
    EXPECT_EQ(notices_.said(), c.notice);
  }
}

TEST_F(CardPoolTest, WhatARunnerLeftKeepsItsCardAndOnlyItsCardClaimed) {
  CardPool pool(settings({0, 1}, true, 200ms));
  // Shared between the test and the pool, so the test can end the leftovers after the claim itself
  // is gone.
  auto leftovers = std::make_shared<FakeLeftovers>();
  {
    CardClaim claim = *pool.claim("a_works");
    ASSERT_EQ(claim.card(), 0U);
    // The claim ends at the brace below, but the card stays locked for as long as the leftovers
    // report themselves alive.
    claim.keep_while_alive(leftovers, "a_works");
  }
  // This run's next scenario is passed to the free card, another process
  // finds card 0 held, and a sweep's scenario for card 0 waits and gives up.
  EXPECT_EQ(outcome(pool.claim("b_works")), "card 1");
  // A separate pipe, so that the other pool's notice does not mix with the text checked for this
  // one. Declared before that pool so that it outlives it.
  Notices others_notices;
  CardPoolSettings others_settings = settings({0}, true);
  others_settings.notices = others_notices.file();
  CardPool other(others_settings);
  // Keeps the other pool's claim beyond its thread. The thread writes it, and it is read only
  // after the join.
  std::optional<CardClaim> on_zero;
  // This pool has no lock timeout, so it waits until card 0 is really given up.
  std::thread other_waits([&] {
    auto claimed = other.claim("other_works");
    if (claimed) on_zero.emplace(std::move(*claimed));
  });
  EXPECT_EQ(outcome(pool.claim("c_works", 0)),
            "processes left running by earlier runners did not end within 0.2 s: pid 4242 (sleep) of scenario "
            "a_works");
  EXPECT_EQ(notices_.said(), "waiting for processes left running: pid 4242 (sleep) of scenario a_works\n");

  // Nothing tells the pool directly; it has to find out by asking the container.
  leftovers->alive = false;
  EXPECT_EQ(outcome(pool.claim("d_works", 1)), "card 1") << "the claims of b_works and this one ended";
  // Would not return if card 0 stayed locked, as the waiting claim has no limit of its own.
  other_waits.join();
  ASSERT_TRUE(on_zero.has_value()) << "card 0 is given up once what was left on it has ended";
  EXPECT_EQ(on_zero->card(), 0U);
}

TEST_F(CardPoolTest, TheNextLaunchWaitsForWhatTheLastOneLeftOnItsCard) {
  CardPool pool(settings({0}, false, 300ms));
  CardClaim claim = *pool.claim("a_works");
  auto leftovers = std::make_shared<FakeLeftovers>();
  claim.keep_while_alive(leftovers, "a_works");
  // The same claim waits for what it left itself, under the pool's 300 ms limit. Running out of
  // time is an error but does not end the claim, which is used again below.
  const auto waited = claim.wait_for_leftovers();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message,
            "processes left running by earlier runners did not end within 0.3 s: pid 4242 (sleep) of scenario "
            "a_works");
  // 100 ms lies between the 50 ms notice delay and the 300 ms limit, so the second wait prints its
  // line and still succeeds.
  std::thread ends([&] {
    std::this_thread::sleep_for(100ms);
    leftovers->alive = false;
  });
  EXPECT_TRUE(claim.wait_for_leftovers().has_value());
  ends.join();
  // Each wait says it once.
  const std::string line = "waiting for processes left running: pid 4242 (sleep) of scenario a_works\n";
  EXPECT_EQ(notices_.said(), line + line);
}

// An interrupt ends every wait, and a claim that gave up leaves nothing
// claimed behind: the card is free again at once.
TEST_F(CardPoolTest, AnInterruptEndsTheWaitAndLeavesNothingClaimed) {
  // Locked with a bare flock, so card 1 looks held by a process that left no record and has no
  // socket.
  const int held_elsewhere = ::open((scratch_.path() / "card-card1.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(held_elsewhere, LOCK_EX), 0);
  // Without a lock timeout, only the interrupt can end the first claim.
  CardPool pool(settings({0, 1}, true));
  std::thread interrupt_later([] {
    std::this_thread::sleep_for(100ms);
    // Called directly instead of raising SIGINT, so the test does not depend on a signal handler
    // being installed.
    zelk_process::note_interrupt(SIGINT);
  });
  EXPECT_EQ(outcome(pool.claim("sweep_works", 1)), "interrupted");
  interrupt_later.join();
  // Card 0 is free, so it is the interrupt still standing that refuses this claim.
  EXPECT_EQ(outcome(pool.claim("after_works", 0)), "interrupted") << "and no claim starts after it";

  // The interrupt is cleared and the outside flock closed before the last claim, since either one
  // would stop it.
  zelk_process::reset_interrupt_for_testing();
  ::close(held_elsewhere);
  // Made on the same pool: had the interrupted claim left card 1 marked as taken, this would wait
  // without limit.
  EXPECT_EQ(outcome(pool.claim("again_works", 1)), "card 1");
}

TEST_F(CardPoolTest, WithoutACardLockCardsAreSharedOutWithinTheRunAlone) {
  CardPoolSettings without = settings({0, 1}, true);
  // With no lock path there is no file or socket to hold, and the pool's own bookkeeping alone
  // keeps the scenarios apart.
  without.lock_path.reset();
  CardPool pool(without);
  CardClaim claim = *pool.claim("a_works");
  EXPECT_EQ(claim.card(), 0U);
  // Nothing is held outside the pool, so there are no descriptors to pass on to a child.
  EXPECT_TRUE(claim.inherited_fds().empty());
  // The first claim is still alive, so the second scenario gets the other card.
  EXPECT_EQ(outcome(pool.claim("b_works")), "card 1");
  EXPECT_FALSE(fs::exists(lock_path_));
}

}  // namespace
}  // namespace zelk_cards
