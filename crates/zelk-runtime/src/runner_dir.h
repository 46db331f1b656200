// The directory of the runner programs, fixed when the suite executable is
// built (each suite executable compiles its own runner_dir.cc with it).
#pragma once

namespace zelk_runtime {

const char* runner_directory();

}  // namespace zelk_runtime
