// What run_process and BackgroundProcess share when they start a Command.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "zelk/testing/child_process.h"

namespace zelk_testing {

// The child's environment: exactly the command's entries plus this process's
// sanitizer options, or this process's environment with them on top.
std::vector<std::string> child_environment(const Command& command);

// Gives the child the stdout `mode` asks for; `captured` is the descriptor
// it writes to when its output is captured.
void redirect_stdout(posix_spawn_file_actions_t& actions, ChildStdout mode, int captured);

// argv/envp-style pointers into `strings`, ending in a null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings);

}  // namespace zelk_testing
