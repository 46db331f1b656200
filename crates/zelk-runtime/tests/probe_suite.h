// The probe build of the suite (hardware_e2e_probe, whose runners are
// recording probes) as a command, for the black-box tests of the suite.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelk/testing/child_process.h"

namespace zelk_runtime::testing {

using Environment = std::map<std::string, std::string>;

// `program` (the probe build unless another build is named) with `arguments`
// and exactly `environment`, run in `directory`.
inline zelk_testing::Command probe_suite(std::vector<std::string> arguments, const Environment& environment,
                                         const std::filesystem::path& directory,
                                         std::string program = ZELK_PROBE_SUITE) {
  return {.program = std::move(program),
          .arguments = std::move(arguments),
          .environment = zelk_testing::environment_entries(environment),
          .working_directory = directory};
}

}  // namespace zelk_runtime::testing
