// One runner launch being prepared: the program's path and its settings.
//
// The runner gets only its own path as argv and the suite's environment as
// it is at the moment of the launch, with every setting added or replacing
// the variable of the same name; nothing is removed. Values are raw bytes.
// launch() (launch.h) starts it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zelk_runtime {

class RunnerCommand {
 public:
  explicit RunnerCommand(std::filesystem::path program) : program_(std::move(program)) {}

  // Setting a name twice keeps the later value, in the position of the first.
  void set(std::string name, std::string value);

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }

  // The suite's environment as it is now, with the settings layered on top:
  // "NAME=value" entries.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path program_;
  std::vector<std::pair<std::string, std::string>> settings_;
};

}  // namespace zelk_runtime
