/*
 * Exposes the ZELK_RUNNER_DIR string, which has static storage, through a plain function.
 */
#include "runner_dir.h"

#ifndef ZELK_RUNNER_DIR
#error "ZELK_RUNNER_DIR must name the runner directory at build time"
#endif

namespace zelk_runtime {

const char* runner_directory() { return ZELK_RUNNER_DIR; }

}  // namespace zelk_runtime
