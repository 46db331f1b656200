// The runner programs the suite launches: their names, and where they are.
#pragma once

#include <filesystem>
#include <string_view>

#include "zelk/runner_names.h"

namespace zelk_runtime {

using zelk_runners::ATTENTION_RUNNER;
using zelk_runners::GEMM_RUNNER;
using zelk_runners::GRAPH_RUNNER;
using zelk_runners::HOST_EXCHANGE_RUNNER;
using zelk_runners::RANDOMIZED_RUNNER;

// The runner directory fixed when the suite was built.
std::string_view runner_directory();

// The runner's absolute path: the runner directory fixed when the suite was
// built, then the name. No search path is consulted.
std::filesystem::path runner_path(std::string_view runner);

}  // namespace zelk_runtime
