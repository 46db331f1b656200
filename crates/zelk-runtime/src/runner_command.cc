#include "zelk/runtime/runner_command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace zelk_runtime {
namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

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

std::expected<ExitStatus, std::error_code> RunnerCommand::run() const {
  std::vector<std::string> environment = build_environment(settings_);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  std::string program = program_.string();
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  // posix_spawn reports a failed exec (missing file, not executable) as its result.
  if (int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()); error != 0) {
    return std::unexpected(std::error_code(error, std::system_category()));
  }

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) == -1) {
    if (errno != EINTR) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return ExitStatus::from_wait_status(wait_status);
}

}  // namespace zelk_runtime
