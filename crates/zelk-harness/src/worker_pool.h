// Running the selected scenarios on a pool of worker threads.
//
// `test_threads` workers (never more than there are scenarios to run) each
// take the next scenario in registry order, call it on their own thread
// (with its ScenarioContext, zelk/harness/scenario_context.h) and report it.
// A mutex serialises every reporter call, so each report line is written
// whole; the final report lists scenarios in registry order whatever order
// they finished in.
//
// The run's context (zelk/harness/run_context.h: the child supervisor and the
// card pool) lives from before the first worker starts until every child the
// scenarios started, and whatever those left running, has ended. The calling
// thread, while it waits for the workers, reports a scenario once when it
// has been running for longer than `slow_notice_after`. Once the run is
// interrupted (zelk/process/interrupts.h) no worker takes another scenario;
// those never taken are reported as not run at the end, as is one that
// threw NotRunInterrupted.
//
// A scenario that failed (not an error, not interrupted) is called again, up
// to `retries` more times while the run is not interrupted, and taken again
// by the same worker: each attempt takes the card afresh. Its report is its
// last attempt, with the failed ones before it.
//
// With a card sweep (--each-card), each scenario to run is run once per card
// of the list, with that card assigned (ScenarioContext::assigned_card), and
// reported per (scenario, card), scenarios in registry order and cards in
// list order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "reporter.h"
#include "selection.h"
#include "zelk/harness/harness.h"
#include "zelk/harness/run_context.h"

namespace zelk_harness {

struct RunSettings {
  std::uint32_t test_threads = 1;  // at least 1
  std::chrono::milliseconds slow_notice_after = std::chrono::seconds(60);
  // The children's limits, output and containment, and the cards. When the
  // children's output is captured, each scenario's report keeps it
  // (ScenarioReport::runner_output).
  RunContextSettings context{};
  std::uint32_t retries = 0;
  bool flaky_fails = false;  // SuiteReport::flaky_fails
  // The facts for the reports; facts.cards is the card list, and with
  // facts.each_card every scenario to run runs once on each card.
  RunFacts facts{};
  // Called with the final report before the reporters see it, to add what
  // the run made of it (a health check's records).
  std::function<void(SuiteReport&)> before_report{};
};

// Thrown by run_suite when the run's context cannot be made, before any
// scenario runs.
class RunNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text recorded for a scenario that throws something that is not a
// std::exception; the thrown type's name follows it in parentheses.
inline constexpr std::string_view NON_STD_EXCEPTION_MESSAGE =
    "scenario failed with an exception that is not a std::exception";

struct ScenarioOutcome {
  std::string message;
  FailureCause cause = FailureCause::Runner;

  friend bool operator==(const ScenarioOutcome&, const ScenarioOutcome&) = default;
};

// Calls `entry.run` on the calling thread. Returns nothing when it returns,
// and how it failed when it throws: what() for a std::exception, otherwise
// NON_STD_EXCEPTION_MESSAGE followed by " (type NAME)"; the cause a
// ScenarioFailure carries, Infrastructure for std::bad_alloc and
// std::system_error (the host ran short), Runner for anything else.
// NotRunInterrupted is not caught.
std::optional<ScenarioOutcome> call_scenario(const ScenarioEntry& entry);

// Reports the suite's start, the selected-but-ignored entries, each run as it
// starts and ends, and the suite's end, and returns the final report.
SuiteReport run_suite(std::span<const ScenarioEntry> registry, const Selection& selection, const RunSettings& settings,
                      Reporter& reporter);

}  // namespace zelk_harness
