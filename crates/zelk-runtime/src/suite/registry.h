// The suite's fixed scenario table, in ascending byte order of name.
#pragma once

#include <span>

#include "zelk/harness/harness.h"

namespace zelk_runtime {

std::span<const zelk_harness::ScenarioEntry> scenario_registry();

}  // namespace zelk_runtime
