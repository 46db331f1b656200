#include "zelk/emulator/workloads/runner_main.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "zelk/emulator/decimal_fraction.h"
#include "zelk/emulator/flaky_draw.h"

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
  auto seed = read_fault_seed(environment);
  if (!seed) return std::unexpected(report_bad_setting(context, seed.error()));
  context.fault_seed = *seed;
  return context;
}

int report_bad_setting(const RunnerContext& context, const SettingError& error) {
  fmt::print(stderr, "{}: {}\n", context.label(), error.message());
  return static_cast<int>(RunnerExit::BadSetting);
}

namespace {

[[noreturn]] void hang(const std::string& name) {
  fmt::print(stderr, "{}: {} asks for a hang; waiting until a signal ends it\n", name, FAULT_VARIABLE);
  std::fflush(nullptr);
  // Signal dispositions and the mask stay as the runner found them, so a
  // signal ends the wait exactly when it would end a working runner (SIGTERM
  // and SIGINT by default, SIGKILL always). pause() sleeps without using the
  // CPU and returns only after a signal handler ran, so it is repeated.
  for (;;) ::pause();
}

void draw_flaky(RunnerContext& context, const FlakyFault& flaky) {
  const std::uint64_t seed = context.fault_seed ? *context.fault_seed : seed_from_clock();
  const std::uint32_t draw = flaky_draw(seed);
  context.flaky_fails = draw < flaky.failure_millionths;
  // The seed is printed whatever the draw, so that a run that passed can be
  // repeated as well as one that failed.
  fmt::print(stderr, "{}: {} asks to fail with probability {}: seed {} from {} drew {}, so this run {}{}\n",
             context.label(), FAULT_VARIABLE, decimal_fraction_text(flaky.failure_millionths, FLAKY_PROBABILITY_DIGITS),
             seed, context.fault_seed ? FAULT_SEED_VARIABLE : "the clock",
             decimal_fraction_text(draw, FLAKY_PROBABILITY_DIGITS), context.flaky_fails ? "fails" : "is left alone",
             context.fault_seed ? "" : fmt::format(" ({}={} repeats it)", FAULT_SEED_VARIABLE, seed));
}

}  // namespace

std::optional<int> act_on_fault(RunnerContext& context) {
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
  if (std::holds_alternative<HangFault>(*context.fault)) hang(name);
  if (const auto* flaky = std::get_if<FlakyFault>(&*context.fault)) draw_flaky(context, *flaky);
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
