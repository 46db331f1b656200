/*
 * Runs a command to its end and collects its output and how it ended. run_process gives
 * spawn_command the write ends of two pipes, closes its own copies, drains both read ends and only
 * then reaps the child. The order is needed because a child blocked on a full pipe would never
 * exit. describe turns the result into text, and find_program does a PATH lookup of its own.
 */
#include "zelk/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "spawn_command.h"
#include "system_failure.h"

namespace zelk_testing {
namespace {

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw system_failure("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end can be reported as POLLHUP without POLLIN, so any event leads to a
      // read, which then returns 0 at the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors and clears their revents, so the finished pipe drops out
        // while the other is still read.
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
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw system_failure("pipe2", errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw system_failure("pipe2", error);
  }

  pid_t pid = 0;
  try {
    pid = spawn_command(command, out_pipe[1], err_pipe[1]);
  } catch (...) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  result.pid = pid;
  // This ends only when no process holds a write end any more, which is why the parent's copies
  // are closed first.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw system_failure("waitpid", errno);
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
    // Empty entries are skipped, not taken as the current directory: with "/a::/b" only /a and /b
    // are tried, in that order.
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace zelk_testing
