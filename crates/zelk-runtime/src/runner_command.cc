#include "zelk/runtime/runner_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "runner_pipes.h"
#include "spawn.h"
#include "zelk/harness/scenario_context.h"

extern char** environ;

namespace zelk_runtime {
namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// A descriptor closed when the launch ends, whichever way it does.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// /dev/null, opened once for every runner's stdin: a runner in a background
// process group that read the terminal would be stopped for ever, and a
// runner has nothing to read from the suite's user anyway.
std::expected<int, std::error_code> null_input() {
  static std::atomic<int> opened{-1};
  if (const int fd = opened.load(std::memory_order_acquire); fd >= 0) return fd;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Kept for the life of the process; a thread that lost the race closes its own.
  int expected = -1;
  if (!opened.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    ::close(fd);
    return expected;
  }
  return fd;
}

// The suite's environment as it is now, with the settings layered on top.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    bool replaced = false;
    for (const auto& setting : settings) {
      if (setting.first == name_of(inherited)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      entries.emplace_back(inherited);
    }
  }
  for (const auto& [name, value] : settings) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

}  // namespace

void RunnerCommand::set(std::string name, std::string value) {
  for (auto& setting : settings_) {
    if (setting.first == name) {
      setting.second = std::move(value);
      return;
    }
  }
  settings_.emplace_back(std::move(name), std::move(value));
}

std::expected<ExitStatus, std::error_code> RunnerCommand::run(std::span<const int> inherited) const {
  zelk_harness::throw_if_interrupted();
  // What an earlier runner left running is still on the card.
  zelk_harness::wait_for_leftovers();

  std::vector<std::string> environment = build_environment(settings_);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  std::string program = program_.string();
  char* argv[] = {program.data(), nullptr};

  const zelk_harness::RunnerOutputPlan plan = zelk_harness::runner_output_plan();
  std::optional<RunnerPipes> pipes;
  if (plan.capture) {
    auto opened = RunnerPipes::open();
    if (!opened) {
      return std::unexpected(opened.error());
    }
    pipes.emplace(std::move(*opened));
  }
  const auto stdin_fd = null_input();
  if (!stdin_fd) {
    return std::unexpected(stdin_fd.error());
  }
  SpawnRequest request{
      .path = program.c_str(), .argv = argv, .envp = envp.data(), .inherited = inherited, .stdin_fd = *stdin_fd};
  OwnedFd pidfd;
  if (pipes) {
    request.stdout_fd = pipes->runner_stdout();
    request.stderr_fd = pipes->runner_stderr();
    request.pidfd = &pidfd.fd;
  } else if (plan.stdout_to_stderr) {
    request.stdout_fd = STDERR_FILENO;
  }
  const auto pid = spawn_process(request);
  if (pipes) {
    pipes->close_runner_ends();
  }
  if (!pid) {
    return std::unexpected(pid.error());
  }

  // Watched from now until it has ended; reaped only after that, so that
  // its process group id stays its own for as long as the harness may signal it.
  zelk_harness::WatchedChild watched(*pid);
  // Reported only once the runner is reaped, so that none is left behind.
  std::error_code pass_on_error;
  if (pipes) {
    pass_on_error = pipes->pass_on_until_ended(pidfd.fd);
  }
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(*pid), &ended, WEXITED | WNOWAIT) == -1) {
    if (errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  const zelk_harness::ChildStop stop = watched.finish();

  int wait_status = 0;
  while (waitpid(*pid, &wait_status, 0) == -1) {
    if (errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  zelk_harness::note_leftovers(*pid);
  if (pass_on_error) {
    return std::unexpected(pass_on_error);
  }
  return ExitStatus::from_wait_status(wait_status).stopped_by(stop);
}

}  // namespace zelk_runtime
