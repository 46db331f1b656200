// Running a program as a child process for a black-box test, and waiting for
// it. Started with posix_spawn, never through a shell.
//
//   const ProcessResult result = run_process({
//       .program = ZELK_PROFILE_TOOL,
//       .arguments = {"summary", profile.string()},
//       .environment = {"TMPDIR=" + scratch.path().string()},
//       .working_directory = scratch.path(),
//   });
//   EXPECT_EQ(result.exit_code, 0) << describe(result);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk_testing {

// What the child's stdout is: captured into ProcessResult::out, or, to see how
// a program copes when it cannot write its output, /dev/full, closed,
// Command::stdout_path opened for reading and writing (a shell's `1<>FILE`),
// a pipe whose reader has gone (as `| head` leaves it: writes get EPIPE, or
// SIGPIPE), or, for a BackgroundProcess only, a pipe whose reader never reads
// (a stalled terminal or log reader: a write blocks once 64 KiB wait).
enum class ChildStdout { Captured, DevFull, Closed, ReadWriteFile, BrokenPipe, Stalled };

struct Command {
  // A path (absolute, or relative to the working directory), or a bare name
  // looked up on this process's PATH.
  std::string program{};
  // argv[1] onwards; argv[0] is `program`.
  std::vector<std::string> arguments{};
  // "NAME=VALUE" entries, in order. The child gets exactly these, plus the
  // sanitizer options of this process (ASAN_OPTIONS and the like) that they
  // do not set themselves, so that a sanitizer build behaves the same in
  // parent and child.
  std::vector<std::string> environment{};
  // Instead: this process's environment with `environment` on top (an entry
  // replaces every inherited variable of its name).
  bool inherit_environment = false;
  // Empty: this process's working directory.
  std::filesystem::path working_directory{};
  std::filesystem::path stdin_path = "/dev/null";
  ChildStdout stdout_mode = ChildStdout::Captured;
  std::filesystem::path stdout_path{};  // for ChildStdout::ReadWriteFile
  // The child's RLIMIT_AS in bytes (a shell's `ulimit -v`), in force from its
  // program's first instruction: the child is started as a small program
  // that sets the limit and executes `program` in its place. None: this
  // process's own limit.
  std::optional<std::uint64_t> address_space_limit{};
};

struct ProcessResult {
  pid_t pid = 0;
  bool exited = false;  // a normal exit; otherwise `signal` says what ended it
  int exit_code = -1;   // -1 unless it exited
  int signal = 0;
  std::string out{};
  std::string err{};
};

// Starts `command`, captures its standard output and error to their end and
// waits for it. Throws std::runtime_error naming the program when it cannot be
// started.
ProcessResult run_process(const Command& command);

// For assertion messages: "exit 2" or "signal 11", then both streams.
std::string describe(const ProcessResult& result);

// "NAME=VALUE" entries for Command::environment from (name, value) pairs, in
// their order: a std::map, or the settings of the scenario table.
template <typename Pairs>
std::vector<std::string> environment_entries(const Pairs& pairs) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : pairs) entries.push_back(std::string(name) + "=" + std::string(value));
  return entries;
}

// Where `name` is found on this process's PATH, if it is an executable there.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace zelk_testing
