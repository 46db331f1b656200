// The harness's side of the leftovers in zelk/harness/scenario_context.h: the
// processes runners left behind, which the next launch waits for and the end
// of the run stops, and how they are found.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "zelk/harness/scenario_context.h"

namespace zelk_harness {

// Sends SIGKILL to every outstanding leftover at once (a second interrupt).
// Takes only the leftovers' own lock; callable under the supervision's.
void kill_leftovers_now();

// How a process is found on /proc, for the search and for tests.
struct ProcessStatus {
  pid_t pid = 0;
  char state = '?';  // 'Z' once it has ended and waits to be reaped
  pid_t parent = 0;
  pid_t process_group = 0;
};

// /proc/PID/stat of `pid`; nothing when it has gone.
std::optional<ProcessStatus> process_status(pid_t pid);

// The processes of `process_group` that have not ended.
std::vector<pid_t> live_members_of(pid_t process_group);

// The children of this process's main thread that have not ended: where
// the kernel puts the orphans a child subreaper adopts (runners are children
// of the worker threads that started them).
std::vector<pid_t> live_adopted_children();

}  // namespace zelk_harness
