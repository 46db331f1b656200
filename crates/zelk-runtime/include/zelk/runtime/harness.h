// The suite's test harness: selects, lists and runs registered scenarios,
// several at once on worker threads, reports them and decides the exit status.
//
//   hardware_e2e [OPTIONS] [FILTER...]
//
// A scenario passes by returning and fails by throwing; the harness catches
// every exception, records its message and goes on with the others. The
// registry is a fixed table supplied by the program; the harness never changes it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zelk_runtime::harness {

// Where a scenario is defined: file relative to the workspace root, 1-based
// line, and the column span of the scenario's name on that line (first column,
// and one past its last character).
struct SourceSpan {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_column = 0;
};

// The harness's category for cases that live in a separate suite program.
enum class TestKind { IntegrationTest };

struct ScenarioEntry {
  std::string_view name;
  void (*run)() = nullptr;
  SourceSpan location;
  bool ignored = false;
  TestKind kind = TestKind::IntegrationTest;
};

// Named exit statuses of the harness.
enum ExitStatusCode : int {
  EXIT_ALL_PASSED = 0,
  EXIT_SOME_FAILED = 1,
  EXIT_USAGE_ERROR = 2,
};

// Runs the harness over `registry` with the process's command line (argv[0]
// is the program name) and returns the process exit status. Writes its
// report to stdout and usage errors to stderr.
int run_harness(std::span<const ScenarioEntry> registry, int argc, const char* const* argv);

}  // namespace zelk_runtime::harness
