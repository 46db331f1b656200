/*
 * Puts a fixed prefix before the diagnostic and throws it with its cause.
 */
#include "scenario_failure.h"

#include <fmt/format.h>

namespace zelk_runtime {

void fail_unexpected(std::string_view diagnostic, FailureCause cause) {
  throw ScenarioFailure(fmt::format("unexpected error: {}", diagnostic), cause);
}

}  // namespace zelk_runtime
