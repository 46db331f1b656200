// Compiled into each suite executable on its own, with the runner directory
// that executable judges (the real runners, the probes, or none at all).
#include "zelk/runtime/runners.h"

#ifndef ZELK_RUNNER_DIR
#error "ZELK_RUNNER_DIR must name the runner directory at build time"
#endif

namespace zelk_runtime {

std::string_view runner_directory() { return ZELK_RUNNER_DIR; }

std::filesystem::path runner_path(std::string_view runner) { return std::filesystem::path(ZELK_RUNNER_DIR) / runner; }

}  // namespace zelk_runtime
