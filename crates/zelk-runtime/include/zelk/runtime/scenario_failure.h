// How a scenario fails: by throwing ScenarioFailure with its message. The
// harness records what() as the scenario's failure message.
#pragma once

#include <stdexcept>
#include <string_view>

namespace zelk_runtime {

class ScenarioFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws "unexpected error: <diagnostic>", for an operation that returned an
// error where the scenario expected success.
[[noreturn]] void fail_unexpected(std::string_view diagnostic);

}  // namespace zelk_runtime
