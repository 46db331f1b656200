#include "zelk/runtime/scenario_failure.h"

#include <fmt/format.h>

namespace zelk_runtime {

void fail_unexpected(std::string_view diagnostic) {
  throw ScenarioFailure(fmt::format("unexpected error: {}", diagnostic));
}

}  // namespace zelk_runtime
