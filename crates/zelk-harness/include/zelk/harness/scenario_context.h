// What a scenario uses of the harness that runs it: how it fails and whose
// fault that is, and the context of the scenario the calling thread runs,
// which holds the run's cards and child supervisor and collects what the
// reports say of the scenario.
//
// A scenario takes no arguments (the registry's entries are plain
// functions), so it finds its context through current_scenario(), which the
// harness sets on the worker thread for the length of each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/cards/card_pool.h"
#include "zelk/process/container.h"
#include "zelk/process/kept_output.h"
#include "zelk/process/supervisor.h"

namespace zelk_harness {

// Whose fault a failure is. A scenario *fails* when its runner ran and the
// verdict is against it (Runner: its exit status, its signal, its profile;
// Timeout: it outlived the time limit; Interrupted: the run was interrupted
// while it ran). It is an *error* (Infrastructure) when the harness could not
// run or judge it for a reason outside the card and the stack: the card could
// not be had, the runner could not be started, a file could not be read for a
// reason of the host. A CI re-runs an error elsewhere; a failure is a finding.
enum class FailureCause { Runner, Timeout, Interrupted, Infrastructure };

// "runner", "timeout", "interrupted", "infrastructure": as the json report says it.
std::string_view cause_name(FailureCause cause);

// Thrown by a scenario that fails with `message`. Any other std::exception
// counts as the runner's failure, but std::bad_alloc and std::system_error,
// which say the host ran short, count as infrastructure errors.
class ScenarioFailure : public std::runtime_error {
 public:
  explicit ScenarioFailure(const std::string& message, FailureCause cause = FailureCause::Runner)
      : std::runtime_error(message), cause_(cause) {}
  FailureCause cause() const { return cause_; }

 private:
  FailureCause cause_;
};

// Thrown by a scenario step that does not start because the run has been
// interrupted. The harness reports the scenario as not run, not as failed.
class NotRunInterrupted : public std::runtime_error {
 public:
  NotRunInterrupted() : std::runtime_error("not run: interrupted") {}
};

// The scenario the calling thread runs.
struct ScenarioContext {
  std::string_view name;
  // The card it must run on in a sweep (--each-card); nothing when any free
  // card will do.
  std::optional<std::uint32_t> assigned_card;
  zelk_cards::CardPool* cards = nullptr;
  zelk_process::Supervisor* children = nullptr;
  // The card it holds, from device() to the end of its guard.
  zelk_cards::CardClaim* claim = nullptr;

  // Filled in by the scenario's steps, for the reports:
  std::optional<std::uint32_t> card;              // the card it took, with a card list
  std::chrono::nanoseconds lock_wait{0};          // its waits for the card, which are not its time
  std::vector<zelk_process::Leftover> leftovers;  // what its runners left running
  std::optional<zelk_process::KeptOutput> kept;   // its runners' output, when the run keeps it
};

// The calling thread's scenario; nullptr outside one.
ScenarioContext* current_scenario();

// Makes `context` the calling thread's scenario until destroyed.
class ScenarioScope {
 public:
  explicit ScenarioScope(ScenarioContext& context);
  ~ScenarioScope();
  ScenarioScope(const ScenarioScope&) = delete;
  ScenarioScope& operator=(const ScenarioScope&) = delete;

 private:
  ScenarioContext* previous_;
};

}  // namespace zelk_harness
