// Interrupts and the time limit, through drive_harness with fake scenarios
// that start real child processes (sleep) through their context's
// supervisor: what the children get, what the harness reports, and the
// options that set the limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_line.h"
#include "driver.h"
#include "harness_run.h"
#include "report_text.h"
#include "zelk/harness/scenario_context.h"
#include "zelk/process/interrupts.h"
#include "zelk/process/proc_files.h"

extern char** environ;

namespace zelk_harness {
namespace {

using test_support::without_times;
using zelk_process::ChildStop;
using zelk_process::note_interrupt;
using zelk_process::reset_interrupt_for_testing;

using namespace std::chrono_literals;
using test_support::Outcome;

// ---- Children ---------------------------------------------------------------

struct ChildEnd {
  // What the supervisor did to the child, as opposed to how the child ended. The two can differ: a
  // child first sent SIGTERM and then killed has stop.signal 15 but a status of signal 9.
  ChildStop stop;
  zelk_process::ExitStatus status = zelk_process::ExitStatus::exited(0);
};

// `sleep 30` through the calling scenario's supervisor, as a launch does;
// with SIGTERM blocked (the child starts with the calling thread's mask) it
// outlives SIGTERM, as a runner that ignores it does.
ChildEnd run_sleeper(bool blocks_sigterm) {
  // The mask is changed on the calling thread just before the launch and put back right after it,
  // so a later child of the same thread does not inherit a blocked SIGTERM.
  sigset_t mask;
  sigset_t saved;
  sigemptyset(&mask);
  // A blocked SIGTERM stays pending in the child and never ends it. SIGKILL cannot be blocked, so
  // the supervisor still has a way to stop the sleeper.
  if (blocks_sigterm) sigaddset(&mask, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &mask, &saved);
  zelk_process::ChildSpec spec{.program = "/bin/sleep", .arguments = {"30"}, .environment = {}, .inherited = {}};
  // The spec starts with an empty environment, so the parent's entries are copied in one by one,
  // up to the null pointer that ends environ.
  for (char** entry = environ; *entry != nullptr; ++entry) spec.environment.emplace_back(*entry);
  // Works only on a scenario's own thread, as current_scenario() is null elsewhere. The call
  // returns once the child has ended, so the result holds its final status.
  const auto result = current_scenario()->children->run(spec);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // A failed launch becomes an exception, which fails the scenario, instead of a ChildEnd that
  // looks like a clean exit.
  if (!result) throw std::runtime_error("cannot run /bin/sleep: " + result.error().message());
  return {.stop = result->status.stop(), .status = result->status};
}

// Flattens both halves of a ChildEnd into one line for comparison. A stubborn child hit by the 200
// ms limit gives "timed out by 15 after 200ms, killed; signal: 9 (SIGKILL)".
std::string describe(const ChildEnd& end) {
  // Indexed by the numeric value of stop.reason, so the order must follow that enumeration: 0 is
  // none, 1 interrupted, 2 timed out. A new reason needs an entry here, or the lookup reads past
  // the array.
  constexpr std::string_view REASONS[] = {"none", "interrupted", "timed out"};
  return fmt::format("{} by {} after {}ms{}; {}", REASONS[static_cast<int>(end.stop.reason)], end.stop.signal,
                     end.stop.timeout.count(), end.stop.killed ? ", killed" : "", end.status.text());
}

// ---- Running the harness ----------------------------------------------------

// Each test interrupts the process-wide state; it is forgotten before and after.
class HarnessSupervision : public ::testing::Test {
 protected:
  // The noted interrupt outlives a run, so one left by an earlier test would make the next run
  // start as already interrupted.
  void SetUp() override { reset_interrupt_for_testing(); }
  void TearDown() override { reset_interrupt_for_testing(); }

  // Drives the harness with the given arguments and hands back its status and output. It also
  // expects nothing on stderr, so each test that uses it checks that too.
  static Outcome run(std::span<const ScenarioEntry> registry, const std::vector<std::string_view>& args) {
    ProcessEnvironment environment;
    // A fixed processor count keeps the runs from depending on the machine that executes the
    // tests.
    environment.online_processors = 1;
    Outcome outcome = test_support::drive(registry, args, environment);
    EXPECT_EQ(outcome.err, "");
    return outcome;
  }
};

// What the fake scenarios saw of their children.
std::vector<std::string> g_children;

// The vector has no lock, so scenarios that call this must not run at the same time. The tests
// ensure that with one test thread or a registry of one entry, which also makes the order of the
// strings predictable.
void note_child(const ChildEnd& end) { g_children.push_back(describe(end)); }

void passes() {}

// ---- Interrupts -------------------------------------------------------------

void interrupted_while_its_child_runs() {
  // As if SIGTERM reached the suite now; the child starts a moment later or
  // earlier, and gets the signal either way.
  std::thread signal_later([] {
    // The short delay usually lets the child start first, but the result does not depend on it: a
    // child started after the interrupt is signalled as well.
    std::this_thread::sleep_for(20ms);
    note_interrupt(SIGTERM);
  });
  const ChildEnd end = run_sleeper(false);
  // The thread must be joined before the scenario leaves, since destroying a joinable std::thread
  // terminates the process.
  signal_later.join();
  note_child(end);
  // Makes the scenario fail with a known message. The reports below must show it as one failed
  // test, distinct from the two that were not run.
  throw std::runtime_error("interrupted");
}

// The first entry raises the interrupt while it runs, so with one test thread the two after it
// have not been started when the harness learns of it.
const ScenarioEntry INTERRUPTED_REGISTRY[] = {
    {"a_interrupted", &interrupted_while_its_child_runs, {}},
    {"b_not_started", &passes, {}},
    {"c_not_started", &passes, {}},
};

// Checks one interrupted run in each report format. The scenario already running finishes and is
// judged as usual, while the rest are reported as not run instead of passed, failed or ignored.
TEST_F(HarnessSupervision, InterruptForwardsTheSignalAndReportsTheRestAsNotRunInEachFormat) {
  struct Case {
    std::string_view format;
    std::string expected;
  };
  // The same three results appear in each format: one failure and two not run. Terse prints them
  // as "Fnn", JSON gives not_run 2 and names SIGTERM, and JUnit counts them as skipped="2" out of
  // tests="3". Times differ from run to run, so without_times replaces them with T before the
  // comparison.
  const Case cases[] = {
      {"pretty",
       "running 3 tests\n"
       "test a_interrupted ... FAILED <T>\n"
       "test b_not_started ... not run\n"
       "test c_not_started ... not run\n"
       "\nfailures:\n\n---- a_interrupted stdout ----\ninterrupted\n\nfailures:\n    a_interrupted\n\n"
       "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; 2 not run; "
       "finished in Ts\n"},
      {"terse",
       "running 3 tests\nFnn\n"
       "\nfailures:\n\n---- a_interrupted stdout ----\ninterrupted\n\nfailures:\n    a_interrupted\n\n"
       "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; 2 not run; "
       "finished in Ts\n"},
      {"json",
       "{\"type\":\"suite\",\"event\":\"run\",\"hostname\":\"test-host\",\"timestamp\":\"2026-12-16T10:03:04\",\"test_"
       "threads\":\"1\"}\n"
       "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":3}\n"
       "{\"type\":\"test\",\"event\":\"started\",\"name\":\"a_interrupted\"}\n"
       "{\"type\":\"test\",\"name\":\"a_interrupted\",\"event\":\"failed\",\"exec_time\":T,\"lock_wait\":T,"
       "\"cause\":\"runner\",\"stdout\":\"interrupted\",\"message\":\"interrupted\"}\n"
       "{\"type\":\"test\",\"name\":\"b_not_started\",\"event\":\"not_run\",\"reason\":\"interrupted\"}\n"
       "{\"type\":\"test\",\"name\":\"c_not_started\",\"event\":\"not_run\",\"reason\":\"interrupted\"}\n"
       "{\"type\":\"suite\",\"event\":\"failed\",\"passed\":0,\"failed\":1,\"ignored\":0,\"measured\":0,"
       "\"filtered_out\":0,\"not_run\":2,\"interrupted_by\":\"SIGTERM\",\"exec_time\":T}\n"},
      {"junit",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
       "  <testsuite name=\"hardware_e2e\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"2\" time=\"T\" "
       "timestamp=\"2026-12-16T10:03:04\" hostname=\"test-host\">\n"
       "    <properties>\n      <property name=\"test_threads\" value=\"1\"/>\n    </properties>\n"
       "    <testcase classname=\"hardware_e2e\" name=\"a_interrupted\" time=\"T\">\n"
       "      <properties>\n        <property name=\"lock_wait\" value=\"T\"/>\n      </properties>\n"
       "      <failure message=\"interrupted\" type=\"runner\">interrupted</failure>\n    </testcase>\n"
       "    <testcase classname=\"hardware_e2e\" name=\"b_not_started\" time=\"T\">\n"
       "      <skipped message=\"not run: interrupted\"/>\n    </testcase>\n"
       "    <testcase classname=\"hardware_e2e\" name=\"c_not_started\" time=\"T\">\n"
       "      <skipped message=\"not run: interrupted\"/>\n    </testcase>\n"
       "  </testsuite>\n</testsuites>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // SetUp runs once for the whole test, not once per format. Without this reset the second
    // format would start with the first one's SIGTERM still noted, and a_interrupted would not run
    // as expected.
    reset_interrupt_for_testing();
    g_children.clear();
    const Outcome outcome = run(INTERRUPTED_REGISTRY, {"--test-threads", "1", "--format", c.format});
    EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
    EXPECT_EQ(without_times(outcome.out), c.expected);
    // Exactly one entry, so one child was started and it ended by the forwarded SIGTERM. The 0ms
    // is the timeout field, which stays zero when no time limit was the cause.
    EXPECT_EQ(g_children, std::vector<std::string>{"interrupted by 15 after 0ms; signal: 15 (SIGTERM)"});
    // The signal is still noted after the run has ended, so a caller can ask for it once the
    // harness has returned.
    EXPECT_EQ(zelk_process::interrupting_signal(), SIGTERM);
  }
}

ChildStop g_sleep_stop;

// Notes the interrupt on the scenario's own thread before any child exists, so there is no race
// here: the child is certain to start after it.
void interrupted_then_starts_a_child() {
  note_interrupt(SIGINT);
  // A child started after the interrupt gets it at once...
  note_child(run_sleeper(false));
  // ...and a step that checks does not start at all.
  if (zelk_process::interrupting_signal() != 0) throw NotRunInterrupted();
  // Reached only if the interrupt was lost. The scenario would then be reported as failed instead
  // of not run, and the expected output would not match.
  throw std::runtime_error("not reached");
}

// NotRunInterrupted turns a scenario that had already begun into "not run", so both entries are
// counted there and none as failed.
TEST_F(HarnessSupervision, AChildWatchedAfterTheInterruptGetsItAndAStepThatChecksIsNotRun) {
  g_children.clear();
  const ScenarioEntry registry[] = {{"a_late_child", &interrupted_then_starts_a_child, {}}, {"b", &passes, {}}};
  const Outcome outcome = run(registry, {"--test-threads=1"});
  EXPECT_EQ(g_children, std::vector<std::string>{"interrupted by 2 after 0ms; signal: 2 (SIGINT)"});
  // With 0 failed and 2 not run the result is still FAILED, so an interrupted run cannot be
  // mistaken for a complete one. The exit status agrees.
  EXPECT_EQ(without_times(outcome.out),
            "running 2 tests\ntest a_late_child ... not run\ntest b ... not run\n\n"
            "test result: FAILED. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; 2 not run; "
            "finished in Ts\n");
  EXPECT_EQ(outcome.status, EXIT_SOME_FAILED);
}

// A child that ignores SIGTERM: killed after the grace period, or at once on
// a second interrupt even when the grace period is long.
struct StubbornCase {
  // Passed as it is to --kill-grace, in seconds.
  std::string_view grace;
  // Whether a SIGINT follows the SIGTERM, about 50 ms later.
  bool second_interrupt;
};
// Scenario functions take no arguments, so the current case reaches the scenario through this
// global. It must be set before the run starts.
StubbornCase g_stubborn;

void interrupted_child_ignores_sigterm() {
  std::thread signal_later([] {
    std::this_thread::sleep_for(20ms);
    note_interrupt(SIGTERM);
    if (g_stubborn.second_interrupt) {
      // Leaves time for the first interrupt to be handled by itself, so that the second one
      // arrives during the grace period.
      std::this_thread::sleep_for(50ms);
      note_interrupt(SIGINT);
    }
  });
  // The sleeper blocks SIGTERM, so this call returns early only if the supervisor goes on to
  // SIGKILL.
  note_child(run_sleeper(true));
  signal_later.join();
}

TEST_F(HarnessSupervision, AChildThatIgnoresTheInterruptIsKilledAfterTheGraceOrOnASecondInterrupt) {
  // The first case waits out a grace of 0.2 s. The second has a grace of 600 s, longer than the
  // sleeper's 30 s, so a "killed" result there can come only from the second interrupt.
  const StubbornCase cases[] = {{"0.2", false}, {"600", true}};
  const ScenarioEntry registry[] = {{"stubborn", &interrupted_child_ignores_sigterm, {}}};
  for (const StubbornCase& c : cases) {
    SCOPED_TRACE(c.grace);
    // Both cases note SIGTERM as their first signal. Without the reset, the second case would
    // begin with the interrupts of the first already noted.
    reset_interrupt_for_testing();
    g_children.clear();
    g_stubborn = c;
    const auto started = std::chrono::steady_clock::now();
    run(registry, {"--kill-grace", c.grace});
    // The first signal, SIGTERM, is the one reported; SIGKILL ended the child.
    EXPECT_EQ(g_children, std::vector<std::string>{"interrupted by 15 after 0ms, killed; signal: 9 (SIGKILL)"});
    // Far below the 600 s grace: the second interrupt did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
}

// ---- The time limit ---------------------------------------------------------

void child_outlives_the_limit() { note_child(run_sleeper(false)); }
// Returns normally after the child was killed. The harness does not fail a scenario merely because
// its child hit the limit.
void child_outlives_the_limit_and_sigterm() { note_child(run_sleeper(true)); }

// The limit applies to each child separately, unlike an interrupt, which ends the whole run. The
// first child ends on SIGTERM after 200 ms; the second ignores it, and is killed once the 100 ms
// grace has passed as well. The third scenario still runs.
TEST_F(HarnessSupervision, TimeLimitStopsAChildWithSigtermThenSigkillAndTheRunGoesOn) {
  g_children.clear();
  const ScenarioEntry registry[] = {
      {"a_stops", &child_outlives_the_limit, {}},
      {"b_is_killed", &child_outlives_the_limit_and_sigterm, {}},
      {"c_passes", &passes, {}},
  };
  // One test thread keeps the two recorded children in registry order, which the comparison below
  // relies on.
  const Outcome outcome = run(registry, {"--timeout", "0.2", "--kill-grace=0.1", "--test-threads", "1"});
  EXPECT_EQ(g_children, (std::vector<std::string>{"timed out by 15 after 200ms; signal: 15 (SIGTERM)",
                                                  "timed out by 15 after 200ms, killed; signal: 9 (SIGKILL)"}));
  // The scenarios judge their children themselves; these two pass.
  EXPECT_EQ(outcome.status, EXIT_ALL_PASSED) << outcome.out;
  // A time limit must not be noted as an interrupt, or the scenarios after it would not be run.
  EXPECT_EQ(zelk_process::interrupting_signal(), 0);
}

// The child is ended from outside the supervisor with SIGUSR1, whose default action terminates a
// process. The supervisor must then report that it did nothing itself: reason none, signal 0, and
// a status that shows signal 10.
TEST_F(HarnessSupervision, WithoutALimitOrAnInterruptAChildIsLeftAlone) {
  g_children.clear();
  const ScenarioEntry registry[] = {{"stops_its_own_child",
                                     [] {
                                       // The sleeper is the only child of this thread.
                                       std::thread stop_later([thread = ::gettid()] {
                                         // Polls because the child may not exist yet. After 1000
                                         // tries of 10 ms, about ten seconds, it gives up; the
                                         // sleeper then ends by itself and the comparison fails
                                         // instead of hanging.
                                         for (int tries = 0; tries < 1000; ++tries) {
                                           std::this_thread::sleep_for(10ms);
                                           const auto children = zelk_process::children_of_thread(thread);
                                           // A failed lookup is treated like an empty one and
                                           // tried again.
                                           if (!children || children->empty()) continue;
                                           for (const pid_t child : *children) ::kill(child, SIGUSR1);
                                           return;
                                         }
                                       });
                                       note_child(run_sleeper(false));
                                       stop_later.join();
                                     },
                                     {}}};
  run(registry, {});
  EXPECT_EQ(g_children, std::vector<std::string>{"none by 0 after 0ms; signal: 10 (SIGUSR1)"});
}

TEST_F(HarnessSupervision, SleepUnlessInterruptedEndsEarlyOnAnInterrupt) {
  using zelk_process::sleep_unless_interrupted;
  // True means that the full time passed. This has to come before the interrupt is noted, since
  // the signal stays noted afterwards.
  EXPECT_TRUE(sleep_unless_interrupted(1ms));
  std::thread signal_later([] {
    std::this_thread::sleep_for(20ms);
    note_interrupt(SIGHUP);
  });
  const auto started = std::chrono::steady_clock::now();
  // The limit of 60 s on the elapsed time leaves plenty of room for a slow machine, yet is far
  // below the 600 s asked for.
  EXPECT_FALSE(sleep_unless_interrupted(600s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  signal_later.join();
  EXPECT_EQ(zelk_process::interrupting_signal(), SIGHUP);
}

TEST_F(HarnessSupervision, ScenariosKnowTheirNameOnTheirThread) {
  // Static, so that the lambda below can use it without a capture and still convert to a plain
  // function pointer.
  static std::string seen;
  const ScenarioEntry registry[] = {{"names_itself", [] { seen = std::string(current_scenario()->name); }, {}}};
  run(registry, {});
  EXPECT_EQ(seen, "names_itself");
  // The test's own thread is not running a scenario, so there is no current one here, even just
  // after a run.
  EXPECT_EQ(current_scenario(), nullptr);
}

// ---- Options ----------------------------------------------------------------

TEST(HarnessTimeOptions, ParseSecondsAndNameTheOptionOrVariableWhenMalformed) {
  struct Case {
    std::vector<std::string_view> args;
    // Kept optional so that a case can tell an unset variable from one that is set.
    std::optional<std::string> variable;  // ZELK_TEST_TIMEOUT
    std::string expected;                 // "limit=... grace=..." in milliseconds, or the error
  };
  // The limit must be above zero, while a grace of zero is accepted, so the two options have
  // different messages.
  const std::string limit_form =
      "expected a number of seconds greater than 0, such as 30 or 2.5 (at most 9 digits before the point and 3 after)";
  const std::string grace_form =
      "expected a number of seconds, such as 10 or 0.5 (at most 9 digits before the point and 3 after)";
  // Values are held as whole milliseconds: 2.5 becomes 2500 and 0.001 becomes 1, the smallest
  // limit. The largest, 999999999.999, becomes 999999999999. A fourth decimal, an exponent, or a
  // point without digits on both sides is refused instead of rounded or guessed.
  const Case cases[] = {
      {{}, {}, "limit=none grace=10000"},
      {{"--timeout", "30"}, {}, "limit=30000 grace=10000"},
      {{"--timeout=2.5", "--kill-grace", "0.25"}, {}, "limit=2500 grace=250"},
      {{"--timeout", "0.001", "--kill-grace=0"}, {}, "limit=1 grace=0"},
      {{"--timeout", "999999999.999"}, {}, "limit=999999999999 grace=10000"},
      {{}, "1.5", "limit=1500 grace=10000"},
      {{"--timeout", "3"}, "1.5", "limit=3000 grace=10000"},
      {{"--timeout", "3"}, "bad", "limit=3000 grace=10000"},  // the option wins; the variable is not read
      {{"--timeout", "0"}, {}, "error: invalid --timeout value '0': " + limit_form},
      {{"--timeout", "-1"}, {}, "error: invalid --timeout value '-1': " + limit_form},
      {{"--timeout", "1.2345"}, {}, "error: invalid --timeout value '1.2345': " + limit_form},
      {{"--timeout", "1e3"}, {}, "error: invalid --timeout value '1e3': " + limit_form},
      {{"--timeout", ".5"}, {}, "error: invalid --timeout value '.5': " + limit_form},
      {{"--timeout", "5."}, {}, "error: invalid --timeout value '5.': " + limit_form},
      {{"--timeout", "1000000000"}, {}, "error: invalid --timeout value '1000000000': " + limit_form},
      {{"--timeout="}, {}, "error: invalid --timeout value '': " + limit_form},
      {{"--timeout", "1", "--timeout", "2"}, {}, "error: option '--timeout' given more than once"},
      {{"--timeout"}, {}, "error: option '--timeout' requires a value"},
      {{}, "", "limit=none grace=10000"},  // empty counts as unset, as for every variable
      {{}, "2\x1b[2J", "error: invalid ZELK_TEST_TIMEOUT value \"2\\u{1b}[2J\": " + limit_form},
      {{"--kill-grace", "1\x07"}, {}, "error: invalid --kill-grace value \"1\\u{7}\": " + grace_form},
      {{}, "0.0", "error: invalid ZELK_TEST_TIMEOUT value '0.0': " + limit_form},
      {{"--kill-grace", "soon"}, {}, "error: invalid --kill-grace value 'soon': " + grace_form},
      {{"--kill-grace", " 1"}, {}, "error: invalid --kill-grace value ' 1': " + grace_form},
      {{"--kill-grace", "1", "--kill-grace=1"}, {}, "error: option '--kill-grace' given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {} variable: {}", fmt::join(c.args, " "), c.variable.value_or("<unset>")));
    const ProcessEnvironment environment{.variables = test_support::variables({{"ZELK_TEST_TIMEOUT", c.variable}}),
                                         .online_processors = 1};
    const auto parsed = parse_command_line(c.args, environment);
    // A missing limit prints as "none", which keeps it apart from any number. The grace always has
    // a value, 10000 ms by default.
    const std::string described =
        parsed ? fmt::format("limit={} grace={}", parsed->timeout ? std::to_string(parsed->timeout->count()) : "none",
                             parsed->kill_grace.count())
               : "error: " + parsed.error().message;
    EXPECT_EQ(described, c.expected);
  }
}

TEST(HarnessTimeOptions, HelpNamesTheOptionsTheVariableAndTheSignals) {
  const std::string help = usage_text("suite");
  // Only fragments are searched for, so the help text may be laid out anew as long as these names
  // and the default stay in it.
  for (std::string_view text : {"--timeout SECONDS", "--kill-grace SECONDS", "ZELK_TEST_TIMEOUT", "(default 10)",
                                "On SIGINT, SIGTERM, SIGHUP or SIGQUIT"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zelk_harness
