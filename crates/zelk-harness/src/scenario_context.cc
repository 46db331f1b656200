/*
 * Keeps a per-thread pointer to the scenario in progress, set and restored by nested scopes, and
 * names failure causes.
 */
#include "zelk/harness/scenario_context.h"

namespace zelk_harness {
namespace {

thread_local ScenarioContext* t_scenario = nullptr;

}  // namespace

ScenarioContext* current_scenario() { return t_scenario; }

ScenarioScope::ScenarioScope(ScenarioContext& context) : previous_(t_scenario) { t_scenario = &context; }

// Puts back the outer scope's context, so scopes must end in reverse order on their own thread.
ScenarioScope::~ScenarioScope() { t_scenario = previous_; }

std::string_view cause_name(FailureCause cause) {
  switch (cause) {
    case FailureCause::Runner: return "runner";
    case FailureCause::Timeout: return "timeout";
    case FailureCause::Interrupted: return "interrupted";
    case FailureCause::Infrastructure: return "infrastructure";
  }
  return "runner";
}

}  // namespace zelk_harness
