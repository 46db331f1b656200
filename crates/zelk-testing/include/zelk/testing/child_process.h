// Running a built suite program as a black box, with a scrubbed environment.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zelk_testing {

struct SuiteRun {
  int exit_code = -1;  // -1 when it did not exit normally
  int pid = 0;
  std::string out;
  std::string err;
};

// What the child's stdout is: captured into SuiteRun::out, or, to see how a
// program copes when it cannot write its output, /dev/full or closed.
enum class ChildStdout { Captured, DevFull, Closed };

// Starts `program` with `arguments` in `working_directory`, with exactly
// `environment` (plus PATH), capturing stdout (unless `child_stdout` says
// otherwise) and stderr, and waits for it.
SuiteRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::filesystem::path& working_directory, ChildStdout child_stdout = ChildStdout::Captured);

// A fresh directory under /tmp, removed with its contents on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelk_testing
