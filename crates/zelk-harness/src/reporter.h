// The reporters: one per output format, each writing to a std::FILE* it is
// given (stdout in the program, a memory stream in tests). Every line is
// written whole and the stream is flushed after it, so that the report
// interleaves sensibly with the runners writing to the same stream.
//
// The runner calls a reporter from several threads but never from two at
// once, so reporters hold no lock of their own. Calls come in this order:
// suite_started; for each selected scenario either scenario_finished with
// ScenarioStatus::Ignored, or, per attempt, scenario_started, possibly
// scenario_slow, and attempt_failed for each attempt that is run again, then
// scenario_finished; after an interrupt, scenario_finished with
// ScenarioStatus::NotRun for each scenario that never started;
// suite_finished last.
//
// Formats, for a suite of two selected scenarios of which one fails:
//
// pretty:
//   running 2 tests
//   test alpha ... ok <0.001s>
//   test beta ... FAILED <0.120s>
//
//   failures:
//
//   ---- beta stdout ----
//   the failure message, as it is
//   ---- beta runner stderr ----
//   what beta's runners wrote on stderr, as kept (only when the run captures
//   runner output and they wrote any)
//
//   failures:
//       beta
//
//   test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.12s
//
// An error reads "test beta ... ERROR <0.120s>", its message is in the
// failures section too, a list "errors:" follows the list "failures:", and
// the result line gains "; 1 error" after the filtered-out count. A scenario
// run again reads "test beta ... FAILED (3 attempts) <...>" with a block
// "---- beta earlier attempts ----" of "attempt 1: <message>" lines, or, when
// it passed in the end, "test beta ... FLAKY (2 attempts) <...>" with a list
// "flaky:" of "    beta: passed on attempt 2" and "; 1 flaky" in the result
// line. After an interrupt, a scenario that did not run reads
// "test gamma ... not run", and the result line (FAILED) gains
// "; 1 not run". When runners left processes running, a section before the
// result line names them per scenario:
//
//   left running when their runners ended:
//       beta: pid 1234 (sleep), pid 1240 (sleep)
//
// terse: as pretty, with the per-scenario lines replaced by one character per
// scenario as it ends (`.` passed, `f` flaky, `F` failed, `E` error, `i`
// ignored, `n` not run) on one line.
//
// json: one object per line (strings written as zelk/text/json_string.h
// describes), the first saying where the run happened:
//   {"type":"suite","event":"run","hostname":"...","timestamp":"2026-12-16T10:03:04","version":"0.3.0",...}
//   {"type":"suite","event":"started","test_count":2}
//   {"type":"test","event":"started","name":"alpha"}
//   {"type":"test","name":"alpha","event":"ok","exec_time":0.001,"lock_wait":0.000}
//   {"type":"test","event":"started","name":"beta"}
//   {"type":"test","name":"beta","event":"failed","exec_time":0.120,"lock_wait":0.000,"cause":"runner","stdout":"...","message":"..."}
//   {"type":"suite","event":"failed","passed":1,"failed":1,"ignored":0,"measured":0,"filtered_out":0,"exec_time":0.121}
// "cause" is runner, timeout, interrupted or (an error) infrastructure; the
// suite line gains "errors":N and "flaky":N when there were any. With
// --retries, an attempt that is run again is a "retry" event with its
// "attempt" number, time and failure fields, and the final ok or failed
// event carries "attempt", "attempts" and, for a pass after failures,
// "flaky":true. After an interrupt, for a scenario that did not run, and in
// the suite line:
//   {"type":"test","name":"gamma","event":"not_run","reason":"interrupted"}
//   ...,"filtered_out":0,"not_run":1,"interrupted_by":"SIGTERM","exec_time":0.121}
// When the run captures runner output, the ok and failed events of the
// scenarios that ran carry the kept runner output in "stdout" and "stderr"
// (empty strings when the runners wrote nothing), and "message" alone holds
// the failure message. Without capture "stdout" of a failed event repeats the
// message, for readers of the format this one follows, which take the
// failure text from there. The ok or failed event of a scenario whose runners
// left processes running carries ,"leftovers":[{"pid":1234,"name":"sleep"}].
//
// junit: one JUnit XML document written when the suite finishes (see
// report_junit.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/harness/harness.h"
#include "zelk/harness/scenario_context.h"
#include "zelk/process/container.h"
#include "zelk/process/kept_output.h"

namespace zelk_harness {

// Failed: its runner ran and the verdict is against it. Errored: it could
// not be run or judged for a reason outside the card and the stack
// (FailureCause::Infrastructure). NotRun: the run was interrupted before the
// scenario started, or the scenario gave up before starting anything
// (NotRunInterrupted).
enum class ScenarioStatus { Passed, Failed, Errored, Ignored, NotRun };

// What a scenario's runners wrote, as kept when the run captures runner
// output (zelk/process/kept_output.h): each stream's last bytes, after a line
// saying how many were dropped when there were more.
using RunnerOutput = zelk_process::ChildOutput;

// A process a runner left running, with its command name.
using LeftoverProcess = zelk_process::Leftover;

// One run of a scenario: how it ended.
struct AttemptReport {
  ScenarioStatus status = ScenarioStatus::Passed;  // Passed, Failed or Errored when it ran
  std::string message{};                           // the failure message; empty otherwise
  FailureCause cause = FailureCause::Runner;
  // Its time on the card: from taking the card to its end, less every wait
  // for the card on the way (ScenarioContext::lock_wait); 0 when ignored.
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds lock_wait{0};  // those waits
  // Set for a run in a run that captures runner output, even when its
  // runners wrote nothing.
  std::optional<RunnerOutput> runner_output{};
  // What its runners left running when they ended, in launch order.
  std::vector<LeftoverProcess> leftovers{};
  // The card it ran on (or, with --each-card, was to run on), with a card list.
  std::optional<std::uint32_t> card{};
};

// A scenario's verdict: its last attempt, and the failed attempts before it
// that were run again (--retries). A failure stays a failure: when an
// attempt after a failed one is an error (the card could not be had again,
// say), the verdict is the last failed attempt, and the error follows it in
// `error_after_failure`.
struct ScenarioReport : AttemptReport {
  const ScenarioEntry* entry = nullptr;
  std::vector<AttemptReport> retried{};
  std::optional<AttemptReport> error_after_failure{};

  std::size_t attempts() const { return retried.size() + 1 + (error_after_failure ? 1 : 0); }
  // Passed, but only after failing.
  bool flaky() const { return status == ScenarioStatus::Passed && !retried.empty(); }
};

// A card's health as the run found it (zelk/cards/card_health.h).
struct CardHealthFact {
  std::uint32_t card = 0;
  std::string health;   // "healthy", "unhealthy", "unknown" (no record) or "unreadable"
  std::string summary;  // the record's summary, or why it cannot be read; empty when unknown
};

// What a health check (--health-check) made of a card's health.
struct HealthChange {
  std::uint32_t card = 0;
  std::string health;   // "healthy" or "unhealthy"
  std::string was;      // as CardHealthFact::health before
  std::string summary;  // the new record's summary
  std::string error;    // why the record could not be written; empty when it was
};

// Where and how the run happened, for the reports' headers.
struct RunFacts {
  std::string hostname{};
  std::string timestamp{};  // local time when the run started, "2026-12-16T10:03:04"
  // Shown as JUnit <properties> and in the json run event, in this order:
  // version, runner_dir, card_lock_file, test_threads and what the program adds.
  std::vector<std::pair<std::string, std::string>> properties{};
  std::uint32_t retries = 0;           // --retries: attempts after the first, at most
  std::vector<std::uint32_t> cards{};  // --cards, empty without a card list
  bool each_card = false;              // --each-card: one result per (scenario, card)
  // The health of each card of the list, or of the one card when it is
  // known, at the start of the run.
  std::vector<CardHealthFact> card_health{};
};

// "NAME", or "NAME [card 2]" when the scenario ran on a card of a card list.
std::string scenario_label(const ScenarioReport& report);

struct SuiteReport {
  // Every selected scenario, in registry order; in a sweep (--each-card),
  // one per card of the list.
  std::vector<ScenarioReport> scenarios{};
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds elapsed{0};
  int interrupted_by = 0;    // the interrupting signal, or 0
  bool flaky_fails = false;  // --flaky-result fail: a flaky pass fails the run
  RunFacts facts{};
  std::vector<HealthChange> health_changes{};  // what a health check recorded

  std::size_t count(ScenarioStatus status) const;
  std::size_t flaky_count() const;
  // Whether the run failed: a scenario failed, or one was not run, or (with
  // flaky_fails) one passed only after failing.
  bool failed() const {
    return count(ScenarioStatus::Failed) > 0 || count(ScenarioStatus::NotRun) > 0 || (flaky_fails && flaky_count() > 0);
  }
  // Whether something could not be run or judged (an error, not a failure).
  bool errored() const { return count(ScenarioStatus::Errored) > 0; }
  // Why the run did not pass where its counts do not say it: "flaky" when
  // it failed only because of flaky passes under --flaky-result fail; empty
  // otherwise (the failed, error and not-run counts speak for themselves).
  std::string_view result_reason() const;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void suite_started(std::size_t selected_count, const RunFacts& facts) = 0;
  // Before every attempt.
  // `card`: the card of a sweep (--each-card), known before it starts.
  virtual void scenario_started(const ScenarioEntry& entry, std::optional<std::uint32_t> card) = 0;
  // Attempt `attempt` (from 1) failed and the scenario runs again.
  virtual void attempt_failed(const ScenarioEntry& entry, std::size_t attempt, const AttemptReport& report) = 0;
  // The scenario has been running for longer than `threshold`; called at
  // most once per scenario, and only while it still runs.
  virtual void scenario_slow(const ScenarioEntry& entry, std::chrono::milliseconds threshold) = 0;
  virtual void scenario_finished(const ScenarioReport& report) = 0;
  virtual void suite_finished(const SuiteReport& report) = 0;
};

std::unique_ptr<Reporter> make_pretty_reporter(std::FILE* out);
std::unique_ptr<Reporter> make_terse_reporter(std::FILE* out);
std::unique_ptr<Reporter> make_json_reporter(std::FILE* out);
// `notices` receives the slow-scenario notices, which cannot go into the XML.
std::unique_ptr<Reporter> make_junit_reporter(std::FILE* out, std::FILE* notices);
// The whole JUnit XML document for `report`, as the junit reporter writes it.
std::string junit_document(const SuiteReport& report);

}  // namespace zelk_harness
