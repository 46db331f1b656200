// Running the selected scenarios on a pool of worker threads.
//
// `test_threads` workers (never more than there are scenarios to run) each
// take the next scenario in registry order, call it on their own thread and
// report it; the calling thread only waits. A watchdog thread reports a
// scenario once when it has been running for longer than
// `slow_notice_after`. A mutex serialises every reporter call, so each
// report line is written whole; the final report lists cases in registry
// order whatever order they finished in.
//
// A SupervisingThread (supervising_thread.h) runs alongside with the limits
// given. Once the run is interrupted no worker takes another scenario; those
// never taken are reported as not run at the end, as is one that threw
// NotRunInterrupted.
//
// A scenario that failed (not an error, not interrupted) is called again, up
// to `retries` more times while the run is not interrupted, and taken again
// by the same worker: each attempt takes the card afresh. Its report is its
// last attempt, with the failed ones before it.
//
// With a card sweep (--each-card), each scenario to run is run once per card
// of the list, with that card assigned (assigned_card()), and reported per
// (scenario, card), scenarios in registry order and cards in list order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "reporter.h"
#include "selection.h"
#include "supervising_thread.h"
#include "zelk/harness/harness.h"

namespace zelk_harness {

struct RunSettings {
  std::uint32_t test_threads = 1;  // at least 1
  std::chrono::milliseconds slow_notice_after = std::chrono::seconds(60);
  ChildLimits limits{};
  // Keep what each scenario's runners hand to runner_wrote() with its report
  // (CaseReport::runner_output).
  bool capture_runner_output = false;
  std::uint32_t retries = 0;
  bool flaky_fails = false;                                    // SuiteReport::flaky_fails
  std::optional<std::chrono::milliseconds> card_wait_limit{};  // card_wait_limit()
  // The facts for the reports; facts.cards is the card list (card_list()),
  // and with facts.each_card every scenario to run runs once on each card.
  RunFacts facts{};
};

// The text recorded for a scenario that throws something that is not a
// std::exception; the thrown type's name follows it in parentheses.
inline constexpr std::string_view NON_STD_EXCEPTION_MESSAGE =
    "scenario failed with an exception that is not a std::exception";

struct CaseOutcome {
  std::string message;
  FailureCause cause = FailureCause::Runner;

  friend bool operator==(const CaseOutcome&, const CaseOutcome&) = default;
};

// Calls `entry.run` on the calling thread. Returns nothing when it returns,
// and how it failed when it throws: what() for a std::exception, otherwise
// NON_STD_EXCEPTION_MESSAGE followed by " (type NAME)"; the cause a
// CaseFailure carries, Infrastructure for std::bad_alloc and
// std::system_error (the host ran short), Runner for anything else.
// NotRunInterrupted is not caught.
std::optional<CaseOutcome> call_scenario(const ScenarioEntry& entry);

// Reports the suite's start, the selected-but-ignored entries, each run as it
// starts and ends, and the suite's end, and returns the final report.
SuiteReport run_suite(std::span<const ScenarioEntry> registry, const Selection& selection, const RunSettings& settings,
                      Reporter& reporter);

}  // namespace zelk_harness
