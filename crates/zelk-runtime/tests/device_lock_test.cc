#include "zelk/runtime/device_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelk_runtime {
namespace {

// The lock is process-wide, so these tests run in order within one process
// and each leaves it free.

TEST(DeviceLock, NoTwoHoldersAtOnceAcrossThreads) {
  std::atomic<int> holders{0};
  std::atomic<int> most_at_once{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto _device = device();
        const int now = ++holders;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --holders;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(most_at_once.load(), 1);
}

void failing_scenario() {
  auto _device = device();
  throw std::runtime_error("runner failed");
}

TEST(DeviceLock, FailingHolderMarksTheLockAndLaterHoldersStillTakeIt) {
  EXPECT_FALSE(DEVICE.failed_holder_mark());
  { auto _device = device(); }
  EXPECT_FALSE(DEVICE.failed_holder_mark()) << "a returning holder leaves no mark";

  EXPECT_THROW(failing_scenario(), std::runtime_error);
  EXPECT_TRUE(DEVICE.failed_holder_mark());
  EXPECT_THROW(failing_scenario(), std::runtime_error);

  // Two failures in a row: a third holder, on another thread, still gets the lock.
  bool acquired = false;
  std::thread later([&] {
    auto _device = device();
    acquired = true;
  });
  later.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(DEVICE.failed_holder_mark()) << "nothing clears the mark";
}

TEST(DeviceLock, ExceptionAlreadyInFlightOutsideTheScenarioDoesNotMarkIt) {
  // A guard made and released during unwinding (e.g. in a destructor) whose
  // own scope returns normally is not a failing holder.
  struct ReleasesDuringUnwind {
    bool* marked_after;
    ~ReleasesDuringUnwind() {
      const bool before = DEVICE.failed_holder_mark();
      { auto _device = device(); }
      *marked_after = DEVICE.failed_holder_mark() && !before;
    }
  };
  bool newly_marked = true;
  try {
    ReleasesDuringUnwind guard{&newly_marked};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(newly_marked);
}

}  // namespace
}  // namespace zelk_runtime
