// run_harness with everything it takes from the process made explicit, so
// tests can feed arguments and environment, capture both streams and shorten
// the slow-scenario threshold.
#pragma once

#include <chrono>
#include <cstdio>
#include <span>
#include <string_view>

#include "command_line.h"
#include "zelk/harness/harness.h"

namespace zelk_harness {

struct HarnessContext {
  std::string_view program = "hardware_e2e";  // shown in the usage text
  std::string_view help_epilogue;             // appended to --help, when not empty
  std::string_view version_text;              // printed for --version
  ProcessEnvironment environment;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::chrono::milliseconds slow_notice_after = std::chrono::seconds(60);
};

// `args` excludes the program name. Returns the process exit status.
int drive_harness(std::span<const ScenarioEntry> registry, std::span<const std::string_view> args,
                  const HarnessContext& context);

}  // namespace zelk_harness
