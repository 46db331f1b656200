#include "zelk/runtime/launch.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "scenario_failure.h"
#include "scenario_in_effect.h"
#include "zelk/process/interrupts.h"
#include "zelk/runtime/runners.h"
#include "zelk/text/quoted.h"
#include "zelk/text/seconds_text.h"
#include "zelk/text/signal_name.h"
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

// How a runner past its time limit ended: by the SIGTERM it was sent, by the
// SIGKILL after the grace period, or by itself after SIGTERM (it caught or
// ignored it and exited later).
std::string_view timeout_ending(const zelk_process::ChildStop& stop, const ExitStatus& status) {
  if (status.killed_by(SIGTERM)) return "runner stopped by SIGTERM";
  if (stop.killed && status.killed_by(SIGKILL)) return "runner killed by SIGKILL";
  return "runner ended after SIGTERM";
}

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
  zelk_harness::ScenarioContext& scenario = scenario_in_effect();
  if (zelk_process::interrupting_signal() != 0) throw zelk_harness::NotRunInterrupted();
  zelk_cards::CardClaim* const claim = scenario.claim;
  zelk_process::ChildSpec spec{
      .program = command.program().string(), .arguments = {}, .environment = {}, .inherited = {}};
  if (claim != nullptr) {
    // What an earlier runner left running is still on the card.
    const auto waiting_since = std::chrono::steady_clock::now();
    const auto cleared = claim->wait_for_leftovers();
    scenario.lock_wait += std::chrono::steady_clock::now() - waiting_since;
    if (!cleared) {
      if (cleared.error().kind == zelk_cards::ClaimError::Kind::Interrupted) throw zelk_harness::NotRunInterrupted();
      throw ScenarioFailure(cleared.error().message, FailureCause::Infrastructure);
    }
    // The claim goes with the runner, so that a child it leaves behind keeps
    // the card marked busy for other suites.
    spec.inherited = claim->inherited_fds();
  }
  if (claim != nullptr && claim->listed()) {
    // With a card list, the runner is told which card is its own, last, so
    // that nothing the scenario set can stand for another.
    RunnerCommand on_card = command;
    on_card.set("ZELK_CARD_ID", std::to_string(claim->card()));
    spec.environment = on_card.environment();
  } else {
    spec.environment = command.environment();
  }
  auto result = scenario.children->run(spec, scenario.kept ? &*scenario.kept : nullptr);
  if (!result) {
    // The runner could not be started or waited for: the host's fault.
    throw ScenarioFailure(fmt::format("{}: {}", launch_message, zelk_text::system_error_text(result.error())),
                          FailureCause::Infrastructure);
  }
  scenario.leftovers.insert(scenario.leftovers.end(), result->leftovers.begin(), result->leftovers.end());
  if (result->lingering && claim != nullptr) claim->keep_while_alive(result->lingering, std::string(scenario.name));
  return result->status;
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
  const zelk_process::ChildStop& stop = status.stop();
  switch (stop.reason) {
    case zelk_process::ChildStop::Reason::Interrupted:
      throw ScenarioFailure(fmt::format("interrupted by {} while hardware capability {} was running",
                                        zelk_text::signal_name(stop.signal), quoted_label(capability)),
                            FailureCause::Interrupted);
    case zelk_process::ChildStop::Reason::TimedOut:
      throw ScenarioFailure(fmt::format("hardware capability {} timed out after {} s ({})", quoted_label(capability),
                                        zelk_text::seconds_text(stop.timeout), timeout_ending(stop, status)),
                            FailureCause::Timeout);
    case zelk_process::ChildStop::Reason::TerminalStop:
      throw ScenarioFailure(fmt::format(
          "hardware capability {} stopped by {}: its runner tried to {} (runner killed by SIGKILL)",
          quoted_label(capability), zelk_text::signal_name(stop.signal),
          stop.signal == SIGTTIN ? "read from the terminal" : "write to the terminal or change its settings"));
    case zelk_process::ChildStop::Reason::None: break;
  }
  if (status.success()) {
    return;
  }
  const std::string verdict =
      fmt::format("hardware capability {} failed with {}", quoted_label(capability), status.text());
  // What the host did to the runner is the host's fault, not the card's.
  if (status.output_lost()) {
    throw ScenarioFailure(verdict + ", after the suite's output, which its runner writes to, was closed",
                          FailureCause::Infrastructure);
  }
  if (status.killed_by(SIGXCPU)) {
    throw ScenarioFailure(verdict + ": the host's limit on CPU time (ulimit -t) ended it",
                          FailureCause::Infrastructure);
  }
  if (status.killed_by(SIGXFSZ)) {
    throw ScenarioFailure(verdict + ": the host's limit on file size (ulimit -f) ended it",
                          FailureCause::Infrastructure);
  }
  throw ScenarioFailure(verdict);
}

std::string quoted_label(std::string_view label) { return zelk_text::quoted(label); }

}  // namespace zelk_runtime
