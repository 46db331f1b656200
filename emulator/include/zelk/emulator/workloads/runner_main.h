// The frame every runner program shares: fault plan, settings, work, verdict.
//
// run_runner reads ZELK_CARD_ID, ZELK_EMULATOR_FAULT and
// ZELK_EMULATOR_FAULT_SEED, then the runner's own settings, then acts on the
// fault that applies to it: ends the process early for an exit code or a
// signal, waits for a signal for a hang, draws for a flaky fault. Otherwise,
// and after a flaky draw, it runs the work. It prints one line and maps the
// ending to the exit code of RunnerExit:
//
//   stdout  zelk-host-e2e: ok: H2D of 256 bytes at 0x0 to tile 0, D2H read them back
//   stderr  zelk-host-e2e: wrong result: <summary>: first mismatch: tile 0 address 0x80: expected 0x3c, actual 0xc3
//   stderr  zelk-host-e2e: ZELK_HOST_TEST_BYTES="0": must be greater than 0             (exit 2)
//   stderr  zelk-host-e2e: ExchangeConflict: program "relay" step 0 ...                 (exit 3)
//
// A fault that changes how the runner ends says so on stderr first, a flaky
// fault with the seed of its draw:
//
//   stderr  zelk-host-e2e: ZELK_EMULATOR_FAULT asks for a hang; waiting until a signal ends it
//   stderr  zelk-host-e2e: ZELK_EMULATOR_FAULT asks to fail with probability 0.25: seed 98765 from
//           the clock drew 0.098465, so this run fails (ZELK_EMULATOR_FAULT_SEED=98765 repeats it)
//
// A runner told its card names it after its own name in every line, the way
// the suite names it in a sweep of the cards:
//
//   stdout  zelk-host-e2e [card 2]: ok: H2D of 256 bytes at 0x0 to tile 0, D2H read them back
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "zelk/emulator/card_id.h"
#include "zelk/emulator/emulator_error.h"
#include "zelk/emulator/fault_plan.h"
#include "zelk/emulator/runner_name.h"
#include "zelk/emulator/settings.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator {

struct RunnerContext {
  RunnerName runner;
  std::optional<CardId> card{};               // from ZELK_CARD_ID; unset: card 0, left unnamed
  std::optional<Fault> fault{};               // this runner's fault on its card, if ZELK_EMULATOR_FAULT names one
  std::optional<std::uint64_t> fault_seed{};  // ZELK_EMULATOR_FAULT_SEED, for a flaky fault's draw
  bool flaky_fails = false;                   // a flaky fault's draw fails this run

  // Whether the work must flip a byte of device data before its check.
  bool corrupt() const { return flaky_fails || (fault && std::holds_alternative<CorruptFault>(*fault)); }
  // How every line the runner prints begins: "zelk-host-e2e", or
  // "zelk-host-e2e [card 2]" when ZELK_CARD_ID is set.
  std::string label() const;
};

namespace runner_detail {

// A runner builds its data, checks it and exits; the host's allocator is set
// to keep what the runner frees for its next allocation and to grow the heap
// in large steps, rather than hand memory back to the system and fault it in
// again (each step a system call or page fault that a short process need not pay).
void keep_freed_memory();
// Reads the card, the fault plan and the fault seed; prints and returns the
// exit code when one is malformed.
std::expected<RunnerContext, int> start(RunnerName runner, const Environment& environment);
int report_bad_setting(const RunnerContext& context, const SettingError& error);
// Ends the process when the fault is exit:N (returns N to be returned from
// main) or signal:S, waits until a signal ends it for hang (neither returns),
// and draws for flaky:P, setting `flaky_fails`; nothing otherwise.
std::optional<int> act_on_fault(RunnerContext& context);
int report(const RunnerContext& context, const WorkloadResult& result);

}  // namespace runner_detail

template <typename Settings>
using SettingsReader = std::function<std::expected<Settings, SettingError>(const Environment&)>;
template <typename Settings>
using RunnerWork = std::function<WorkloadResult(const Settings&, const RunnerContext&)>;

template <typename Settings>
int run_runner(RunnerName runner, const SettingsReader<Settings>& read_settings, const RunnerWork<Settings>& work) {
  runner_detail::keep_freed_memory();
  const Environment environment = Environment::process();
  auto context = runner_detail::start(runner, environment);
  if (!context) return context.error();
  auto settings = read_settings(environment);
  if (!settings) return runner_detail::report_bad_setting(*context, settings.error());
  if (auto code = runner_detail::act_on_fault(*context)) return *code;
  return runner_detail::report(*context, work(*settings, *context));
}

}  // namespace zelk_emulator
