#include "zelk/testing/child_process.h"

#include "spawn_parts.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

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

}  // namespace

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

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void redirect_stdout(posix_spawn_file_actions_t& actions, ChildStdout mode, int captured) {
  switch (mode) {
    case ChildStdout::Captured: posix_spawn_file_actions_adddup2(&actions, captured, STDOUT_FILENO); break;
    case ChildStdout::DevFull:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case ChildStdout::Closed: posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO); break;
  }
}

namespace {

std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw failure("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const Command& command) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw failure("pipe2", errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw failure("pipe2", error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptors, so only these survive the exec.
  redirect_stdout(actions, command.stdout_mode, out_pipe[1]);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, command.stdin_path.c_str(), O_RDONLY, 0);
  if (!command.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str());
  }

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  const bool search_path = command.program.find('/') == std::string::npos;
  pid_t pid = 0;
  const int spawned = search_path
                          ? ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data())
                          : ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw failure("cannot start " + command.program, spawned);
  }

  ProcessResult result;
  result.pid = pid;
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw failure("waitpid", errno);
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string describe(const ProcessResult& result) {
  std::string text =
      result.exited ? "exit " + std::to_string(result.exit_code) : "signal " + std::to_string(result.signal);
  return text + "\n--- stdout:\n" + result.out + "--- stderr:\n" + result.err;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace zelk_testing
