/*
 * Collects settings for a runner and merges them over this process's environment, with the
 * settings winning.
 */
#include "zelk/runtime/runner_command.h"

#include <string_view>

extern char** environ;

namespace zelk_runtime {
namespace {

// Without an '=', find gives npos and the whole entry counts as the name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Keeps names unique, so environment() emits one entry per setting; a repeated name keeps its
// first position.
void RunnerCommand::set(std::string name, std::string value) {
  for (auto& setting : settings_) {
    if (setting.first == name) {
      setting.second = std::move(value);
      return;
    }
  }
  settings_.emplace_back(std::move(name), std::move(value));
}

std::vector<std::string> RunnerCommand::environment() const {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    bool replaced = false;
    for (const auto& setting : settings_) {
      if (setting.first == name_of(inherited)) {
        replaced = true;
        break;
      }
    }
    // Dropped here because the setting's own entry is appended below; keeping both would list the
    // name twice.
    if (!replaced) {
      entries.emplace_back(inherited);
    }
  }
  for (const auto& [name, value] : settings_) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

}  // namespace zelk_runtime
