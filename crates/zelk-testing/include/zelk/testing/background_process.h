// A program running in the background while a test acts on it (signals it,
// starts a second one, watches what it leaves behind), and the waits such
// tests need. Started like run_process, from a Command; its standard output
// and error go to files that can be read at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_testing {

class BackgroundProcess {
 public:
  // Throws std::runtime_error naming the program when it cannot be started.
  explicit BackgroundProcess(const Command& command);
  // Kills and reaps it if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  // The wait status once it has ended, or nothing if it still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // What it has written so far.
  std::string out() const;
  std::string err() const;

 private:
  ScratchDirectory capture_;
  int stalled_reader_ = -1;  // ChildStdout::Stalled: the read end nobody reads
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// Waits up to `limit` until `program` has written a whole line (or more) on
// stderr; returns what it has written then.
std::string wait_for_stderr_line(const BackgroundProcess& program, std::chrono::milliseconds limit);

// Makes this process the reaper of its orphaned descendants, so that a
// grandchild whose parent died is reparented here and can be waited for.
void become_child_subreaper();

// Waits up to `limit` for `pid` to end, reaping it if it is a child of this
// process. False if it is still alive.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit);

// Waits up to `limit` until the file at `path` holds `count` lines; returns
// the lines it holds then.
std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                        std::chrono::milliseconds limit);

}  // namespace zelk_testing
