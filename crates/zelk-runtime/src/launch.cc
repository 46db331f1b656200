#include "zelk/runtime/launch.h"

#include <cstdlib>

#include <fmt/format.h>

#include "zelk/runtime/runners.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_runtime {
namespace {

struct JitterForward {
  const char* suite_side;
  const char* runner_side;
};

constexpr JitterForward JITTER_FORWARDS[] = {
    {"ZELK_TEST_HOST_WRITE_JITTER_MAX_US", "ZELK_HOST_WRITE_JITTER_MAX_US"},
    {"ZELK_TEST_HOST_WRITE_JITTER_SEED", "ZELK_HOST_WRITE_JITTER_SEED"},
};

}  // namespace

void configure_host_write_jitter(RunnerCommand& command) {
  for (const JitterForward& forward : JITTER_FORWARDS) {
    // getenv tells absent (null) from empty, and hands back the raw bytes.
    if (const char* value = std::getenv(forward.suite_side); value != nullptr) {
      command.set(forward.runner_side, value);
    }
  }
}

ExitStatus launch(const RunnerCommand& command, std::string_view launch_message) {
  auto status = command.run();
  if (!status) {
    throw ScenarioFailure(fmt::format("{}: {}", launch_message, zelk_text::system_error_text(status.error())));
  }
  return *status;
}

ExitStatus host_test(const RunnerSettings& environment) {
  RunnerCommand command(runner_path(HOST_EXCHANGE_RUNNER));
  for (const auto& [name, value] : environment) {
    command.set(name, value);
  }
  configure_host_write_jitter(command);
  return launch(command, HOST_TEST_LAUNCH_MESSAGE);
}

void require_success(std::string_view capability, const ExitStatus& status) {
  if (status.success()) {
    return;
  }
  throw ScenarioFailure(fmt::format("hardware capability {} failed with {}", quoted_label(capability), status.text()));
}

std::string quoted_label(std::string_view label) { return zelk_text::quoted(label); }

}  // namespace zelk_runtime
