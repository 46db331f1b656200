/*
 * Returns the harness's current scenario, or else a context owned by the calling thread. Those
 * contexts share one process-wide run, which is started on first need.
 */
#include "scenario_in_effect.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "zelk/harness/run_context.h"
#include "zelk/runtime/card_lock_setting.h"

namespace zelk_runtime {
namespace {

zelk_harness::RunContext& standalone_run() {
  // Never destroyed: threads of the process may use it until its end.
  static zelk_harness::RunContext* const run = [] {
    auto made = zelk_harness::RunContext::start(
        {.children = {}, .cards = {.cards = {unlisted_card().value_or(0)}, .lock_path = card_lock_path()}});
    // A throw here leaves the static unset, so the next call tries again.
    if (!made) throw std::runtime_error("cannot supervise runners: " + made.error());
    return made->release();
  }();
  return *run;
}

}  // namespace

zelk_harness::ScenarioContext& scenario_in_effect() {
  if (zelk_harness::ScenarioContext* scenario = zelk_harness::current_scenario()) return *scenario;
  thread_local zelk_harness::ScenarioContext standalone{};
  // Null cards mark this thread's first use; later calls skip the wiring.
  if (standalone.cards == nullptr) {
    zelk_harness::RunContext& run = standalone_run();
    standalone.cards = &run.cards();
    standalone.children = &run.children();
  }
  return standalone;
}

}  // namespace zelk_runtime
