// Launching runners and judging how they ended.
//
// Everything here runs on the calling scenario's worker thread, under the
// device lock the scenario already holds; nothing here takes it. A scenario
// fails by throwing zelk_harness::ScenarioFailure with its message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/process/exit_status.h"
#include "zelk/runtime/runner_command.h"

namespace zelk_runtime {

using zelk_process::ExitStatus;
using RunnerSettings = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view HOST_TEST_LAUNCH_MESSAGE = "launch host exchange test runner";

// Launches zelk-host-e2e with `environment` in order, then the forwarded
// jitter settings, and returns how it ended. Does not judge the status.
// A launch or wait failure throws with "launch host exchange test runner: <system error>".
ExitStatus host_test(const RunnerSettings& environment);

// Copies ZELK_TEST_HOST_WRITE_JITTER_MAX_US and ZELK_TEST_HOST_WRITE_JITTER_SEED,
// when present in the suite's environment (empty and non-UTF-8 values
// included), to ZELK_HOST_WRITE_JITTER_MAX_US and ZELK_HOST_WRITE_JITTER_SEED
// on `command`, byte for byte. Looked up afresh at every call.
void configure_host_write_jitter(RunnerCommand& command);

// Runs `command` on the card the calling scenario holds (device_lock.h),
// through the run's child supervisor (zelk/process/supervisor.h), and waits
// for it. First it waits until whatever earlier runners on the card left
// running has ended. The runner inherits the card's claim between processes
// when there is one, and with a card list gets ZELK_CARD_ID=<id> after the
// command's own settings. What it leaves running is noted with the scenario
// and keeps the card claimed until it has ended. A launch or wait failure
// throws "<launch_message>: <system error>", an infrastructure error; a run
// interrupted before the runner starts throws NotRunInterrupted.
ExitStatus launch(const RunnerCommand& command, std::string_view launch_message);

// Returns on success; otherwise throws, for a runner the suite stopped,
//   `interrupted by SIGTERM while hardware capability "<label>" was running`
//   `hardware capability "<label>" timed out after <N> s (runner stopped by SIGTERM)`
//   `hardware capability "<label>" timed out after <N> s (runner killed by SIGKILL)`
//   `hardware capability "<label>" timed out after <N> s (runner ended after SIGTERM)`
//   `hardware capability "<label>" stopped by SIGTTOU: its runner tried to write to the terminal or change its settings
//   (runner killed by SIGKILL)` `hardware capability "<label>" stopped by SIGTTIN: its runner tried to read from the
//   terminal (runner killed by SIGKILL)`
// (the second when the runner outlived the grace period too, the third when
// it ended by itself after SIGTERM), and otherwise the verdict message
// `hardware capability "<label>" failed with <exit status text>`. A runner
// that failed after the suite's own output went away (`| head`), or that a
// limit of the host ended (SIGXCPU, SIGXFSZ), is an infrastructure error, its
// verdict message followed by why.
void require_success(std::string_view capability, const ExitStatus& status);

// The label between double quotes; `"` and `\` get a backslash, control
// characters become backslash escapes (\n, \t, \r, \0, \u{1b}).
std::string quoted_label(std::string_view label);

}  // namespace zelk_runtime
