// The worker pool: how many scenarios run at once, on which threads, the
// slow-scenario notice, and the order of the final report.
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelk_harness {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that only end early when the harness misbehaves;
// a test never waits this long when it passes.
constexpr auto STUCK_AFTER = 30s;

// Lets `count` threads through together, again and again; a thread that waits
// longer than STUCK_AFTER for the others throws instead of hanging the test.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    // Taken before this thread counts itself in, so it waits for its own round to end. Waiting on
    // arrived_ would not do: the last arrival sets it back to 0, and threads of the next round may
    // raise it again before a slow waiter wakes.
    const int generation = generation_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++generation_;
      released_.notify_all();
      return;
    }
    // The predicate filters out spurious wakeups, so a false result means the round was still
    // incomplete after the whole bound.
    if (!released_.wait_for(lock, STUCK_AFTER, [&] { return generation_ != generation; })) {
      throw std::runtime_error(fmt::format("fewer than {} scenarios ran at once", count_));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  const int count_;
  int arrived_ = 0;
  int generation_ = 0;
};

// Records every reporter call as a line of text.
class RecordingReporter final : public Reporter {
 public:
  void suite_started(std::size_t count, const RunFacts&) override { add(fmt::format("suite started {}", count)); }
  void scenario_started(const ScenarioEntry& e, std::optional<std::uint32_t>) override {
    add(fmt::format("started {}", e.name));
  }
  void attempt_failed(const ScenarioEntry& e, std::size_t attempt, const AttemptReport& r) override {
    add(fmt::format("attempt {} of {} failed: {}", attempt, e.name, r.message));
  }
  void scenario_slow(const ScenarioEntry& e, std::chrono::milliseconds t) override {
    add(fmt::format("slow {} {}ms", e.name, t.count()));
    // Runs after the event is stored and add() has released its lock, so a scenario woken by the
    // hook finds its notice already recorded.
    on_slow();
  }
  void scenario_finished(const ScenarioReport& r) override {
    // Indexed by the numeric value of ScenarioStatus, so the words must stand in the order of its
    // enumerators.
    constexpr std::string_view STATUS[] = {"passed", "failed", "errored", "ignored", "not run"};
    add(fmt::format("finished {} {}", r.entry->name, STATUS[static_cast<int>(r.status)]));
    on_finished(r);
  }
  void suite_finished(const SuiteReport& r) override { add(fmt::format("suite finished {}", r.scenarios.size())); }

  // Hands out a copy, which a test can search and sort without holding the lock.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Called under the runner's lock, like every reporter call.
  std::function<void()> on_slow = [] {};
  std::function<void(const ScenarioReport&)> on_finished = [](const ScenarioReport&) {};

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Scenario state: the scenarios are plain functions, so they reach it through
// globals that each test sets up.
std::atomic<int> g_running{0};
// The highest value g_running has reached since SetUp().
std::atomic<int> g_most_running{0};
// Points at a local of the running test; a test that uses meet_others() must set it before
// run_suite().
Rendezvous* g_rendezvous = nullptr;
std::mutex g_seen_mutex;
std::vector<std::thread::id> g_seen_threads;

// Counts the scenario in and raises the high-water mark. A failed exchange reloads `most`, so the
// loop ends once the mark is at least `now`: with now 3 and mark 2, if another thread stores 4
// first, the exchange fails, `most` becomes 4 and nothing is overwritten.
void enter() {
  const int now = ++g_running;
  int most = g_most_running.load();
  while (now > most && !g_most_running.compare_exchange_weak(most, now)) {
  }
  std::lock_guard lock(g_seen_mutex);
  // One id per scenario run, duplicates kept, so the size is also the number of runs.
  g_seen_threads.push_back(std::this_thread::get_id());
}

void leave() { --g_running; }

// Counts itself in before waiting, so when the rendezvous opens, the whole group is already in
// g_running. The count is taken back on a timeout too, or later scenarios would push the mark too
// high.
void meet_others() {
  enter();
  try {
    g_rendezvous->arrive_and_wait();
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

// Stays long enough for an overlap to show in the mark, but waits for nobody, so it also works
// with a single worker.
void linger() {
  enter();
  std::this_thread::sleep_for(2ms);
  leave();
}

class HarnessRunner : public testing::Test {
 protected:
  // Resets only what enter() and leave() touch; the rendezvous pointer and the flags further down
  // are set by the tests that need them.
  void SetUp() override {
    g_running = 0;
    g_most_running = 0;
    g_seen_threads.clear();
  }

  // The names stay in the fixture, where a test can build its expected events from them; another
  // call replaces them. The vector is filled before the first entry is made, so no reallocation
  // moves a string in between.
  std::vector<ScenarioEntry> entries(std::size_t count, void (*run)()) {
    names_.clear();
    for (std::size_t i = 0; i < count; ++i) names_.push_back(fmt::format("scenario_{:02}", i));
    std::vector<ScenarioEntry> registry;
    for (const std::string& name : names_) registry.push_back({name, run, {}});
    return registry;
  }

  static Selection all(std::span<const ScenarioEntry> registry) { return select_scenarios(registry, {}); }

  std::vector<std::string> names_;
};

// Eight scenarios make two full rounds of four. The scenario count must be a multiple of the
// rendezvous size, or the last round would never fill and its scenarios would fail after
// STUCK_AFTER.
TEST_F(HarnessRunner, FourThreadsRunFourScenariosAtOnce) {
  Rendezvous four(4);
  g_rendezvous = &four;
  const std::vector<ScenarioEntry> registry = entries(8, &meet_others);
  RecordingReporter reporter;
  const SuiteReport report = run_suite(registry, all(registry), {.test_threads = 4}, reporter);
  EXPECT_EQ(report.count(ScenarioStatus::Passed), 8U);
  // Compares the messages as well, so a failed meeting prints its reason and not just a wrong
  // count.
  for (const ScenarioReport& c : report.scenarios) EXPECT_EQ(c.message, "") << c.entry->name;
  EXPECT_EQ(g_most_running, 4);
}

TEST_F(HarnessRunner, NeverRunsMoreScenariosThanThreads) {
  Rendezvous two(2);
  g_rendezvous = &two;
  const std::vector<ScenarioEntry> registry = entries(8, &meet_others);
  RecordingReporter reporter;
  const SuiteReport report = run_suite(registry, all(registry), {.test_threads = 2}, reporter);
  EXPECT_EQ(report.count(ScenarioStatus::Passed), 8U);
  // The rendezvous forces the mark up to 2, so equality here tests the upper limit.
  EXPECT_EQ(g_most_running, 2);
}

// Uses linger() because a rendezvous of two could never fill with one worker.
TEST_F(HarnessRunner, OneThreadRunsScenariosOneAfterAnotherOnAWorkerThread) {
  const std::vector<ScenarioEntry> registry = entries(8, &linger);
  RecordingReporter reporter;
  const SuiteReport report = run_suite(registry, all(registry), {.test_threads = 1}, reporter);
  EXPECT_EQ(report.count(ScenarioStatus::Passed), 8U);
  EXPECT_EQ(g_most_running, 1);
  ASSERT_EQ(g_seen_threads.size(), 8U);
  for (std::thread::id id : g_seen_threads) EXPECT_NE(id, std::this_thread::get_id());

  // With one worker the order of events is fixed, so the whole list can be compared: 8 pairs
  // between the two suite lines, 18 in all.
  std::vector<std::string> expected = {"suite started 8"};
  for (const std::string& name : names_) {
    expected.push_back("started " + name);
    expected.push_back("finished " + name + " passed");
  }
  expected.push_back("suite finished 8");
  EXPECT_EQ(reporter.events(), expected);
}

TEST_F(HarnessRunner, MoreThreadsThanScenariosIsFine) {
  const std::vector<ScenarioEntry> registry = entries(3, &linger);
  RecordingReporter reporter;
  EXPECT_EQ(run_suite(registry, all(registry), {.test_threads = 64}, reporter).count(ScenarioStatus::Passed), 3U);
  // Only an upper bound: linger() does not force an overlap, so a lower mark is possible on a busy
  // machine.
  EXPECT_LE(g_most_running, 3);
}

// The slow scenario waits until its notice has been given, so the test needs
// no timing assumption beyond the 1 ms threshold.
std::mutex g_notice_mutex;
std::condition_variable g_notice_given;
bool g_noticed = false;

// Waits on a flag, not on the bare notification, so a notice given before the wait begins is not
// lost.
void wait_for_notice() {
  std::unique_lock lock(g_notice_mutex);
  if (!g_notice_given.wait_for(lock, STUCK_AFTER, [] { return g_noticed; })) {
    throw std::runtime_error("no slow notice");
  }
  // Unlocked before the sleep, so that a second notice would not be held up in give_notice() but
  // would show in the events.
  lock.unlock();
  std::this_thread::sleep_for(20ms);  // twenty thresholds more: still one notice
}

void give_notice() {
  std::lock_guard lock(g_notice_mutex);
  g_noticed = true;
  g_notice_given.notify_all();
}

void quick() {}

TEST_F(HarnessRunner, NoticesASlowScenarioOnceWhileItRuns) {
  g_noticed = false;
  const ScenarioEntry registry[] = {{"quick", &quick, {}}, {"slow", &wait_for_notice, {}}};
  RecordingReporter reporter;
  reporter.on_slow = &give_notice;
  // The filter leaves one of the two entries, hence "suite started 1" and no event for "quick".
  const Selection selection = select_scenarios(registry, {.filters = {"slow"}});
  const SuiteReport report = run_suite(registry, selection, {.test_threads = 2, .slow_notice_after = 1ms}, reporter);
  EXPECT_EQ(report.count(ScenarioStatus::Passed), 1U);
  // The exact list proves there was a single notice. The time in it is the threshold, not the time
  // run so far, which keeps the text predictable.
  EXPECT_EQ(reporter.events(), (std::vector<std::string>{"suite started 1", "started slow", "slow slow 1ms",
                                                         "finished slow passed", "suite finished 1"}));
}

// With one worker the watching thread is still waiting for the quick
// scenario's notice time when the slow one starts, and is not woken for it:
// it must find the slow one when it wakes.
TEST_F(HarnessRunner, NoticesASlowScenarioThatStartsWhileAnEarlierNoticeIsAwaited) {
  g_noticed = false;
  const ScenarioEntry registry[] = {{"quick", &quick, {}}, {"slow", &wait_for_notice, {}}};
  RecordingReporter reporter;
  reporter.on_slow = &give_notice;
  const SuiteReport report =
      run_suite(registry, all(registry), {.test_threads = 1, .slow_notice_after = 200ms}, reporter);
  EXPECT_EQ(report.count(ScenarioStatus::Passed), 2U);
  const std::vector<std::string> events = reporter.events();
  // Counting begins at the start event, so the notice is shown to come after the scenario started.
  const auto slow_started = std::ranges::find(events, "started slow");
  ASSERT_NE(slow_started, events.end());
  EXPECT_EQ(std::count(slow_started, events.end(), "slow slow 200ms"), 1) << fmt::format("{}", fmt::join(events, "; "));
}

TEST_F(HarnessRunner, GivesNoNoticeBeforeTheThreshold) {
  const std::vector<ScenarioEntry> registry = entries(4, &linger);
  RecordingReporter reporter;
  run_suite(registry, all(registry), {.test_threads = 2, .slow_notice_after = 1h}, reporter);
  // The prefix matches notices alone: other events begin with "suite", "started" or "finished".
  for (const std::string& event : reporter.events()) EXPECT_FALSE(event.starts_with("slow")) << event;
}

// "first" waits until "second" has been reported finished, yet the final
// report keeps registry order.
std::mutex g_order_mutex;
std::condition_variable g_second_reported;
bool g_second_done = false;

// Needs a second worker, since "second" must run while this one waits. It throws either way, and
// the message tells the planned failure from a timeout.
void finish_last() {
  std::unique_lock lock(g_order_mutex);
  if (!g_second_reported.wait_for(lock, STUCK_AFTER, [] { return g_second_done; })) {
    throw std::runtime_error("second never finished");
  }
  throw std::runtime_error("first failed");
}

void finish_first() { throw std::runtime_error("second failed"); }

TEST_F(HarnessRunner, ReportsIgnoredEntriesFirstAndKeepsRegistryOrder) {
  g_second_done = false;
  const ScenarioEntry registry[] = {
      {"first", &finish_last, {}},
      {"ignored_one", &quick, {}, true},
      {"second", &finish_first, {}},
  };
  RecordingReporter reporter;
  // Set from the reporter hook, not from finish_first(), because the hook runs after the event is
  // recorded. "first" can therefore finish only when the line for "second" is already in the list.
  reporter.on_finished = [](const ScenarioReport& r) {
    if (r.entry->name == "second") {
      std::lock_guard lock(g_order_mutex);
      g_second_done = true;
      g_second_reported.notify_all();
    }
  };
  const SuiteReport report = run_suite(registry, select_scenarios(registry, {}), {.test_threads = 2}, reporter);
  ASSERT_EQ(report.scenarios.size(), 3U);
  EXPECT_EQ(report.scenarios[0].entry->name, "first");
  EXPECT_EQ(report.scenarios[0].message, "first failed");
  EXPECT_EQ(report.scenarios[1].entry->name, "ignored_one");
  EXPECT_EQ(report.scenarios[1].status, ScenarioStatus::Ignored);
  EXPECT_EQ(report.scenarios[2].entry->name, "second");
  EXPECT_EQ(report.scenarios[2].message, "second failed");
  EXPECT_EQ(report.count(ScenarioStatus::Failed), 2U);
  EXPECT_EQ(report.count(ScenarioStatus::Ignored), 1U);

  std::vector<std::string> events = reporter.events();
  ASSERT_EQ(events.size(), 7U);
  EXPECT_EQ(events[1], "finished ignored_one ignored");  // before anything runs
  EXPECT_EQ(events[5], "finished first failed");         // after "second"
  // Events 2 to 4 are the two starts and the end of "second", whose relative order depends on
  // thread scheduling. Sorting just these gives a fixed list and leaves the positions checked
  // above alone.
  std::sort(events.begin() + 2, events.begin() + 5);
  EXPECT_EQ(events,
            (std::vector<std::string>{"suite started 3", "finished ignored_one ignored", "finished second failed",
                                      "started first", "started second", "finished first failed", "suite finished 3"}));
}

// Has no std::exception base, so there is no what() to read and the message must name the type
// instead.
struct NotAStdException {};
void throw_runtime_error() { throw std::runtime_error("it broke\nbadly"); }
void throw_logic_error() { throw std::out_of_range("index 7"); }
void throw_custom() { throw NotAStdException{}; }
void throw_int() { throw 42; }
// The array decays to a pointer when thrown, which is why the expected type is char const*.
void throw_c_string() { throw "text"; }
void throw_infrastructure() { throw ScenarioFailure("card lock gone", FailureCause::Infrastructure); }
void throw_timeout() { throw ScenarioFailure("too slow", FailureCause::Timeout); }
void throw_bad_alloc() { throw std::bad_alloc(); }
// what() joins "open" with the system's text for the error code, giving "open: Too many open
// files".
void throw_system_error() { throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "open"); }

// nullopt stands for a scenario that returned normally. Outcomes written without a cause expect
// the default one of ScenarioOutcome. The expected text for the custom type spells out its
// namespaces, so moving the struct changes it.
TEST(HarnessCallScenario, TurnsWhatItThrowsIntoAMessageAndWhoseFaultItIs) {
  const std::string prefix(NON_STD_EXCEPTION_MESSAGE);
  const std::pair<void (*)(), std::optional<ScenarioOutcome>> cases[] = {
      {&quick, std::nullopt},
      {&throw_runtime_error, ScenarioOutcome{"it broke\nbadly"}},
      {&throw_logic_error, ScenarioOutcome{"index 7"}},
      {&throw_custom, ScenarioOutcome{prefix + " (type zelk_harness::(anonymous namespace)::NotAStdException)"}},
      {&throw_int, ScenarioOutcome{prefix + " (type int)"}},
      {&throw_c_string, ScenarioOutcome{prefix + " (type char const*)"}},
      {nullptr, ScenarioOutcome{"scenario has no entry to call"}},
      {&throw_infrastructure, ScenarioOutcome{"card lock gone", FailureCause::Infrastructure}},
      {&throw_timeout, ScenarioOutcome{"too slow", FailureCause::Timeout}},
      // The host ran short: an error, not a finding about the card.
      {&throw_bad_alloc, ScenarioOutcome{"std::bad_alloc", FailureCause::Infrastructure}},
      {&throw_system_error, ScenarioOutcome{"open: Too many open files", FailureCause::Infrastructure}},
  };
  for (const auto& [run, expected] : cases) {
    EXPECT_EQ(call_scenario({"x", run, {}}), expected);
  }
}

}  // namespace
}  // namespace zelk_harness
