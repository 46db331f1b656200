// Reading back what the probe runner (the recording stand-in for the five
// runners in the suite's probe build) wrote about each launch: one file
// "NNNNN-<runner>.rec" per launch in ZELK_PROBE_RECORD_DIR, numbered in launch
// order, holding "arg\0<v>\0" for each argument, "cwd\0<v>\0", then
// "env\0<NAME=VALUE>\0" for each variable the runner got.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk_testing {

struct ProbeLaunch {
  std::string runner;  // the name it was started under
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> environment;  // "NAME=VALUE", in the order the runner got them

  // The value of the last entry named `name`, if any.
  std::optional<std::string> variable(const std::string& name) const;
  std::size_t occurrences(const std::string& name) const;

  // The ZELK_ variables in the order the runner got them, without the probe's
  // controls and the suite's own ZELK_TEST_ variables, e.g. {"ZELK_HOST_TEST_TILE", "1471"}.
  std::vector<std::pair<std::string, std::string>> zelk_settings() const;
};

// Every launch recorded in `directory`, in launch order.
std::vector<ProbeLaunch> read_probe_launches(const std::filesystem::path& directory);

}  // namespace zelk_testing
