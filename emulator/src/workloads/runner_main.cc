#include "zelk/emulator/workloads/runner_main.h"

#include <fmt/format.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace zelk_emulator {

std::string RunnerContext::label() const {
  if (!card) return std::string(executable_name(runner));
  return fmt::format("{} [card {}]", executable_name(runner), *card);
}

namespace runner_detail {

void keep_freed_memory() {
  // glibc's defaults give the top of the heap back once 128 KiB of it are
  // free, and map every block from 128 KiB up on its own. Untouched heap
  // costs nothing, so a generous pad does not add to what the runner uses.
  constexpr int LARGEST_HEAP_BLOCK = 32 << 20;  // glibc's ceiling for the mapping threshold
  constexpr int HEAP_GROWTH = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK);
  mallopt(M_TRIM_THRESHOLD, HEAP_GROWTH * 2);
  mallopt(M_TOP_PAD, HEAP_GROWTH);
}

std::expected<RunnerContext, int> start(RunnerName runner, const Environment& environment) {
  RunnerContext context{runner};
  auto card = read_card_id(environment);
  if (!card) return std::unexpected(report_bad_setting(context, card.error()));
  context.card = *card;
  auto plan = FaultPlan::from_environment(environment);
  if (!plan) return std::unexpected(report_bad_setting(context, plan.error()));
  context.fault = plan->for_runner(runner, card->value_or(DEFAULT_CARD_ID));
  return context;
}

int report_bad_setting(const RunnerContext& context, const SettingError& error) {
  fmt::print(stderr, "{}: {}\n", context.label(), error.message());
  return static_cast<int>(RunnerExit::BadSetting);
}

std::optional<int> process_fault_exit(const RunnerContext& context) {
  if (!context.fault) return std::nullopt;
  const std::string name = context.label();
  if (const auto* exit = std::get_if<ExitFault>(&*context.fault)) {
    fmt::print(stderr, "{}: {} asks for exit code {}; exiting without running\n", name, FAULT_VARIABLE, exit->code);
    return exit->code;
  }
  if (const auto* signal = std::get_if<SignalFault>(&*context.fault)) {
    fmt::print(stderr, "{}: {} asks for signal {}; raising it\n", name, FAULT_VARIABLE, signal->signal);
    std::fflush(nullptr);
    // Sanitizers and other libraries install handlers for signals like SIGSEGV;
    // the fault is about dying by the signal, so its default action must apply.
    std::signal(signal->signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal->signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal->signal);
    std::_Exit(128 + signal->signal);  // only if the signal did not end the process
  }
  return std::nullopt;
}

int report(const RunnerContext& context, const WorkloadResult& result) {
  const std::string name = context.label();
  if (!result) {
    fmt::print(stderr, "{}: {}\n", name, result.error().to_string());
    return static_cast<int>(RunnerExit::DeviceFailure);
  }
  if (result->mismatch) {
    fmt::print(stderr, "{}: wrong result: {}: first mismatch: {}\n", name, result->summary,
               result->mismatch->to_string());
    return static_cast<int>(RunnerExit::WrongResult);
  }
  fmt::print("{}: ok: {}\n", name, result->summary);
  return static_cast<int>(RunnerExit::Success);
}

}  // namespace runner_detail
}  // namespace zelk_emulator
