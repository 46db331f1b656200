// Starting a Command with its stdout and stderr on given descriptors: what
// run_process and BackgroundProcess share.
#pragma once

#include <sys/types.h>

#include "zelk/testing/child_process.h"

namespace zelk_testing {

// Starts `command` (a bare program name is looked up on PATH) with its stdout
// as `command.stdout_mode` asks (`out` when captured), its stderr on `err` and
// its stdin opened from `command.stdin_path`; every other descriptor of this
// process stays behind (closed in the child even where this process left it
// inheritable). Returns the child's
// pid, or throws std::runtime_error naming the program and the reason.
pid_t spawn_command(const Command& command, int out, int err);

}  // namespace zelk_testing
