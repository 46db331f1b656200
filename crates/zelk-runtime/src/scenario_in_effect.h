// The scenario whose steps the calling thread runs: the harness's, or
// outside a harness run (a unit test that launches a runner or calls
// device() itself) one of a run of this process's own, made on first use
// and kept for the life of the process: one card (ZELK_CARD_ID, else 0),
// the card lock of the environment, no time limit, output inherited.
#pragma once

#include "zelk/harness/scenario_context.h"

namespace zelk_runtime {

zelk_harness::ScenarioContext& scenario_in_effect();

}  // namespace zelk_runtime
