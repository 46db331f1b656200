#include "spawn_command.h"

#include "system_failure.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <cerrno>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelk_testing {
namespace {

// Passed on to a child with an exact environment, unless it sets them itself.
constexpr const char* SANITIZER_OPTIONS[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool sets(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (name_of(entry) == name) return true;
  }
  return false;
}

// The child's environment: exactly the command's entries plus this process's
// sanitizer options, or this process's environment with them on top.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  if (command.inherit_environment) {
    for (char** inherited = environ; *inherited != nullptr; ++inherited) {
      if (!sets(command.environment, name_of(*inherited))) entries.emplace_back(*inherited);
    }
    entries.insert(entries.end(), command.environment.begin(), command.environment.end());
    return entries;
  }
  entries = command.environment;
  for (const char* name : SANITIZER_OPTIONS) {
    const char* value = std::getenv(name);
    if (value != nullptr && !sets(entries, name)) entries.push_back(std::string(name) + "=" + value);
  }
  return entries;
}

// argv/envp-style pointers into `strings`, ending in a null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Gives the child the stdout `command` asks for; `captured` is the descriptor
// it writes to when its output is captured.
void redirect_stdout(posix_spawn_file_actions_t& actions, const Command& command, int captured) {
  switch (command.stdout_mode) {
    case ChildStdout::Captured: posix_spawn_file_actions_adddup2(&actions, captured, STDOUT_FILENO); break;
    case ChildStdout::DevFull:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case ChildStdout::Closed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
    case ChildStdout::ReadWriteFile:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, command.stdout_path.c_str(), O_RDWR, 0);
      break;
    case ChildStdout::BrokenPipe:
    case ChildStdout::Stalled: posix_spawn_file_actions_adddup2(&actions, captured, STDOUT_FILENO); break;
  }
}

}  // namespace

pid_t spawn_command(const Command& command, int out, int err) {
  // The write end of a pipe nobody reads: its read end is closed before the
  // child writes anything.
  int broken[2] = {-1, -1};
  if (command.stdout_mode == ChildStdout::BrokenPipe) {
    if (::pipe2(broken, O_CLOEXEC) != 0) throw system_failure("cannot make a pipe for " + command.program, errno);
    ::close(broken[0]);
    out = broken[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptors, so only these survive the exec.
  redirect_stdout(actions, command, out);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, command.stdin_path.c_str(), O_RDONLY, 0);
  // What the test runner itself left open without close-on-exec (a test
  // engine's pipe, say) is none of the child's business either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str());
  }

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
  std::string program = command.program;
  if (command.address_space_limit) {
    // A bare name is looked up here, on this process's PATH, as posix_spawnp does.
    if (program.find('/') == std::string::npos) {
      const auto found = find_program(program);
      if (!found) throw system_failure("cannot start " + command.program, ENOENT);
      argv_strings[0] = found->string();
    }
    program = ZELK_WITH_ADDRESS_SPACE_LIMIT;
    argv_strings.insert(argv_strings.begin(), {program, std::to_string(*command.address_space_limit)});
  }
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  const bool search_path = program.find('/') == std::string::npos;
  pid_t pid = 0;
  const int spawned = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                                  : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (broken[1] >= 0) ::close(broken[1]);
  if (spawned != 0) throw system_failure("cannot start " + command.program, spawned);
  return pid;
}

}  // namespace zelk_testing
