// The twenty scenarios of the suite as its tests expect them, written out by
// hand so that they pin the suite's behaviour rather than restate its code:
// what each scenario launches (runner and settings, in order), the message a
// failed launch is prefixed with, and the label its verdict names.
//
//   for (const Scenario& scenario : scenarios()) {
//     SCOPED_TRACE(scenario.name);
//     ... run it, then compare what was launched with scenario.launches
//   }
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk_testing {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Stands in the table for the path the GEMM scenario gives its runner for the
// profile, which depends on the suite process (its TMPDIR and process id).
inline constexpr std::string_view PROFILE_PATH = "<profile path>";

struct ScenarioLaunch {
  std::string runner;
  // The scenario's own settings, in the order it sets them; forwarded jitter
  // settings come after them and are not listed.
  Settings settings;

  // `settings` with `profile_path` in place of PROFILE_PATH.
  Settings settings_with_profile(std::string_view profile_path) const;
};

struct Scenario {
  std::string name;
  std::vector<ScenarioLaunch> launches;  // all of them, as when every run passes
  std::string launch_message;            // what a launch that cannot start is reported as
  std::string label;                     // the capability its verdict names when the first launch fails
};

// In the order the suite's source defines them.
const std::vector<Scenario>& scenarios();

// The scenario called `name`; throws std::out_of_range when there is none.
const Scenario& scenario(std::string_view name);

// The names of the scenarios that launch `runner`, in table order.
std::vector<std::string> scenarios_launching(std::string_view runner);

}  // namespace zelk_testing
