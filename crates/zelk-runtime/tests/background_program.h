// Running the suite program in the background, so that a test can signal it
// while its runner lives, and checking what is still alive afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk_runtime::testing {

// Started like zelk_testing::run_program: exactly `environment` (plus PATH),
// stdin from /dev/null, stdout and stderr captured in files.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment,
                    const std::filesystem::path& working_directory);
  // Kills and reaps it if it still runs.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal) const;
  // The wait status once it has ended, or nullopt if it still runs after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path capture_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// Makes this process the reaper of its orphaned descendants, so that a
// runner whose suite died is reparented here and can be waited for.
void become_child_subreaper();

// Waits up to `limit` for `pid` to end, reaping it if it is a child of this
// process. False if it is still alive.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit);

// Waits up to `limit` until the file at `path` holds `count` lines; returns
// the lines it holds then.
std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count,
                                        std::chrono::milliseconds limit);

}  // namespace zelk_runtime::testing
