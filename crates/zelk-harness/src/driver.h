// run_harness with everything it takes from the process made explicit, so
// tests can feed arguments and environment, capture both streams and shorten
// the slow-scenario threshold.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.h"
#include "zelk/harness/harness.h"

namespace zelk_harness {

struct HarnessContext {
  std::string_view program = "hardware_e2e";  // shown in the usage text
  std::string_view help_epilogue;             // appended to --help, when not empty
  std::string_view version_text;              // printed for --version
  std::vector<GuardedFile> guarded_files;     // no report may replace these
  // And these, given the card list.
  std::vector<GuardedFile> (*guarded_files_for)(std::span<const std::uint32_t> cards) = nullptr;
  std::string_view version;  // for the reports
  std::vector<std::pair<std::string, std::string>> report_properties;
  std::string hostname;   // for the reports
  std::string timestamp;  // when the run started, "2026-12-16T10:03:04"
  // The program's own variables; a usage problem when they are wrong.
  std::optional<std::string> (*check_environment)() = nullptr;
  // The card lock setting (card 0's lock file), and the card of a run without
  // a card list (HarnessProgram).
  std::optional<std::string> card_lock_path;
  std::uint32_t unlisted_card = 0;
  std::optional<std::string> card_state_dir;
  std::vector<std::string_view> health_scenarios;
  // The process is a child subreaper (run_harness makes it one).
  bool adopts_orphans = false;
  ProcessEnvironment environment;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::chrono::milliseconds slow_notice_after = std::chrono::seconds(60);
};

// `args` excludes the program name. Returns the process exit status.
int drive_harness(std::span<const ScenarioEntry> registry, std::span<const std::string_view> args,
                  const HarnessContext& context);

}  // namespace zelk_harness
