// Running the harness inside a test: drive_harness with given arguments and
// environment, both streams captured in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "driver.h"

namespace zelk_harness::test_support {

// A std::FILE* whose bytes end up in a string.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&buffer_, &size_)) {
    if (file_ == nullptr) throw std::runtime_error("open_memstream failed");
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }

  std::FILE* file() const { return file_; }

  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// The variables of a test's environment: each pair whose value is set.
inline std::map<std::string, std::string, std::less<>> variables(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> pairs) {
  std::map<std::string, std::string, std::less<>> set;
  for (const auto& [name, value] : pairs) {
    if (value) set.emplace(name, *value);
  }
  return set;
}

// Where the reports say a test run happened.
inline constexpr std::string_view TEST_HOSTNAME = "test-host";
inline constexpr std::string_view TEST_TIMESTAMP = "2026-12-16T10:03:04";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline Outcome drive(std::span<const ScenarioEntry> registry, const std::vector<std::string_view>& args,
                     const ProcessEnvironment& environment, std::string_view version_text = {}) {
  MemoryStream out;
  MemoryStream err;
  HarnessContext context;
  context.environment = environment;
  context.hostname = TEST_HOSTNAME;
  context.timestamp = TEST_TIMESTAMP;
  context.version_text = version_text;
  context.out = out.file();
  context.err = err.file();
  Outcome outcome;
  outcome.status = drive_harness(registry, args, context);
  outcome.out = out.text();
  outcome.err = err.text();
  return outcome;
}

}  // namespace zelk_harness::test_support
