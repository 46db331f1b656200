// How a scenario fails: by throwing ScenarioFailure (the harness's,
// zelk/harness/scenario_context.h) with its message and whose fault it is.
// The harness records what() as the scenario's failure message; a failure
// of the host rather than of the card or the stack
// (FailureCause::Infrastructure) is reported as an error.
#pragma once

#include <string>
#include <string_view>

#include "zelk/harness/scenario_context.h"

namespace zelk_runtime {

using zelk_harness::FailureCause;
using zelk_harness::ScenarioFailure;

// Throws "unexpected error: <diagnostic>", for an operation that returned an
// error where the scenario expected success; `cause` says whose fault it is.
[[noreturn]] void fail_unexpected(std::string_view diagnostic, FailureCause cause = FailureCause::Runner);

}  // namespace zelk_runtime
