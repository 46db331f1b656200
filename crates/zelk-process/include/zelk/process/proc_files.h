// What /proc says of a process: the one reader of /proc/PID/stat, the
// children lists and the command names.
//
// A read can fail for reasons that say nothing of the process (no descriptor
// left, /proc not mounted): every function tells "could not read" apart, and
// no caller may take it for "the process has ended". Liveness comes from
// pidfds, kill(pid, 0), waitid() and the containers (container.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_process {

struct ProcessStat {
  pid_t pid = 0;
  char state = '?';  // 'Z' once it has ended and waits to be reaped
  pid_t parent = 0;
  pid_t process_group = 0;
  // When it started, in clock ticks since boot: tells a pid given to another
  // process since apart from the one recorded.
  std::uint64_t start_time = 0;
};

// /proc/PID/stat, or nothing when it cannot be read.
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Its command name (/proc/PID/comm) without the line feed, as raw bytes;
// empty when it cannot be read.
std::string process_name(pid_t pid);

// The value of `name` in its environment as it was started
// (/proc/PID/environ); nothing when absent or unreadable.
std::optional<std::string> process_variable(pid_t pid, std::string_view name);

// The children of this process's thread `thread` (/proc/self/task/TID/children),
// or nothing when the list cannot be read. Orphans a child subreaper adopts
// are children of its main thread (thread id = pid).
std::optional<std::vector<pid_t>> children_of_thread(pid_t thread);

// The processes of `process_group` that have not ended, found by a scan of
// /proc; nothing when /proc cannot be read.
std::optional<std::vector<pid_t>> live_members_of_group(pid_t process_group);

// Whether `pid` names a process that has not ended, without reading /proc:
// kill(pid, 0), and for a child of this process whether it waits to be
// reaped. A zombie of another parent reads as alive until it is reaped.
bool is_alive(pid_t pid);

}  // namespace zelk_process
