/*
 * Parses the fault setting, entries of the form RUNNER=ACTION or RUNNER@CARD=ACTION separated by
 * ";", into a plan that tells which fault a runner has on a card. FaultPlan::parse takes each
 * entry through parse_target, parse_action and add, in that order, because some actions are
 * accepted for one runner only. The first problem ends the parse with an error that quotes the
 * entry, and no partial plan is returned. Since add refuses entries that overlap, for_runner never
 * has to choose between two faults.
 */
#include "zelk/emulator/fault_plan.h"

#include <fmt/format.h>

#include <csignal>
#include <limits>

#include "zelk/emulator/decimal_fraction.h"
#include "zelk/text/quoted.h"

namespace zelk_emulator {
namespace {

// Signals whose default action leaves the process running (stop, continue,
// ignore) would not make the runner die, so they are refused.
bool ends_process_by_default(int signal) {
  switch (signal) {
    case SIGCHLD:
    case SIGCONT:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH: return false;
    // SIGRTMIN and SIGRTMAX can be run-time values, so they are compared here and cannot be case
    // labels. Numbers between 31 and SIGRTMIN, which the C library may keep for itself, are
    // refused, as is 0.
    default: return (signal >= 1 && signal <= 31) || (signal >= SIGRTMIN && signal <= SIGRTMAX);
  }
}

// Compares with step_kind_name, so parsing and printing share one spelling. A new kind must be
// added to this list before it can be named in a setting.
std::optional<StepKind> step_kind_from_name(std::string_view name) {
  for (const StepKind kind : {StepKind::Exchange, StepKind::Compute, StepKind::Synchronization, StepKind::Idle}) {
    if (step_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

SettingError bad_entry(std::string_view entry, std::string_view problem) {
  return SettingError::other(
      fmt::format("{}: entry {}: {}", FAULT_VARIABLE, zelk_text::quoted(entry, zelk_text::QuoteStyle::Bytes), problem));
}

// The whole entry is passed along with its action only so that error messages can quote it.
std::expected<Fault, SettingError> parse_action(RunnerName runner, std::string_view entry, std::string_view action) {
  // The action must already be known to start with the prefix, as substr skips that many
  // characters. Callers replace the error from parse_decimal with their own bad_entry text.
  auto number_after = [&](std::string_view prefix, std::uint64_t maximum) {
    return parse_decimal(fmt::format("{} {}", FAULT_VARIABLE, prefix), action.substr(prefix.size()), maximum);
  };
  if (action.starts_with("exit:")) {
    auto code = number_after("exit:", 255);
    if (!code) return std::unexpected(bad_entry(entry, "exit:N needs a decimal exit code from 0 to 255"));
    return ExitFault{static_cast<int>(*code)};
  }
  if (action.starts_with("signal:")) {
    auto signal = number_after("signal:", std::numeric_limits<int>::max());
    // The maximum given above keeps the cast to int exact, and a failed parse ends the condition
    // before the value is read.
    if (!signal || !ends_process_by_default(static_cast<int>(*signal))) {
      return std::unexpected(bad_entry(
          entry, "signal:S needs a decimal signal number whose default action ends a process (e.g. 6, 9, 11, 15)"));
    }
    return SignalFault{static_cast<int>(*signal)};
  }
  if (action == "corrupt") return CorruptFault{};
  if (action == "hang") return HangFault{};
  if (action.starts_with("flaky:")) {
    // The result counts millionths: "flaky:0.25" gives 250000.
    auto millionths = parse_decimal_fraction(action.substr(std::string_view("flaky:").size()), FLAKY_PROBABILITY_DIGITS,
                                             FLAKY_ALWAYS);
    if (!millionths) {
      return std::unexpected(
          bad_entry(entry, "flaky:P needs a probability P from 0 to 1, with at most 6 digits after the point"));
    }
    return FlakyFault{static_cast<std::uint32_t>(*millionths)};
  }
  const bool gemm = runner == RunnerName::Gemm;
  if (action.starts_with("slow:")) {
    // Only the GEMM runner's cycles are seen (in its profile); slowing another
    // runner would change nothing anyone could check.
    if (!gemm) return std::unexpected(bad_entry(entry, "slow applies to zelk-gemm-e2e only"));
    auto thousandths = parse_decimal_fraction(action.substr(std::string_view("slow:").size()), SLOW_FACTOR_DIGITS,
                                              SLOW_FACTOR_LARGEST);
    // The parser enforces only the upper limit, so the lower one is checked here: "slow:0.5"
    // parses to 500 thousandths and is refused.
    if (!thousandths || *thousandths < SLOW_FACTOR_UNCHANGED) {
      return std::unexpected(
          bad_entry(entry, "slow:F needs a factor F from 1 to 1000, with at most 3 digits after the point"));
    }
    return SlowFault{static_cast<std::uint32_t>(*thousandths)};
  }
  if (action == "no-profile") {
    if (!gemm) return std::unexpected(bad_entry(entry, "no-profile applies to zelk-gemm-e2e only"));
    return NoProfileFault{};
  }
  if (action.starts_with("profile-without:")) {
    // The runner is checked before KIND, so an entry wrong in both ways is told about the runner.
    if (!gemm) return std::unexpected(bad_entry(entry, "profile-without applies to zelk-gemm-e2e only"));
    auto kind = step_kind_from_name(action.substr(std::string_view("profile-without:").size()));
    if (!kind) {
      return std::unexpected(
          bad_entry(entry, "profile-without:KIND needs KIND exchange, compute, synchronization or idle"));
    }
    return ProfileWithoutFault{*kind};
  }
  return std::unexpected(
      bad_entry(entry,
                "unknown action; use exit:N, signal:S, corrupt, hang, flaky:P, slow:F, profile-without:KIND or "
                "no-profile"));
}

// RUNNER or RUNNER@CARD, the part of an entry before "=".
struct Target {
  RunnerName runner;
  std::optional<CardId> card;
};

std::expected<Target, SettingError> parse_target(std::string_view entry, std::string_view text) {
  const std::size_t at = text.find('@');
  // Without an "@", at is npos and substr takes the whole text as the runner's name.
  const auto runner = runner_from_executable_name(text.substr(0, at));
  if (!runner) {
    return std::unexpected(bad_entry(entry,
                                     "names no runner; use zelk-host-e2e, zelk-hardware-e2e, zelk-randomized-e2e, "
                                     "zelk-gemm-e2e or zelk-attention-f16-e2e"));
  }
  if (at == std::string_view::npos) return Target{*runner, std::nullopt};
  auto card = decimal_or_problem(text.substr(at + 1), LARGEST_CARD_ID);
  if (!card) return std::unexpected(bad_entry(entry, fmt::format("the card after \"@\" {}", card.error())));
  return Target{*runner, static_cast<CardId>(*card)};
}

}  // namespace

std::expected<FaultPlan, SettingError> FaultPlan::parse(std::string_view text) {
  FaultPlan plan;
  // Empty text means no faults. Without this return, the loop would refuse it as an empty entry.
  if (text.empty()) return plan;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find(';', begin);
    const std::string_view entry = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
    const std::size_t equals = entry.find('=');
    if (entry.empty()) return std::unexpected(bad_entry(entry, "is empty (entries are separated by a single \";\")"));
    if (equals == std::string_view::npos) {
      return std::unexpected(bad_entry(entry, "is not of the form RUNNER=ACTION or RUNNER@CARD=ACTION"));
    }
    const auto target = parse_target(entry, entry.substr(0, equals));
    if (!target) return std::unexpected(target.error());
    // Only the first "=" splits the entry; a later one stays in the action.
    auto fault = parse_action(target->runner, entry, entry.substr(equals + 1));
    if (!fault) return std::unexpected(fault.error());
    if (auto problem = plan.add(target->runner, target->card, *fault)) {
      return std::unexpected(bad_entry(entry, *problem));
    }
    if (end == std::string_view::npos) break;
    // After a trailing ";" this equals the text's size, for which substr gives an empty entry that
    // the next pass refuses.
    begin = end + 1;
  }
  return plan;
}

// Returns the problem as text, or nothing once the fault has been stored.
std::optional<std::string> FaultPlan::add(RunnerName runner, std::optional<CardId> card, const Fault& fault) {
  // Two entries that could both apply on one card are refused, as two entries
  // for one runner always were: neither silently overrides the other.
  RunnerFaults& faults = faults_[runner];
  const std::string_view name = executable_name(runner);
  std::optional<CardId> overlap;  // a card on which this entry meets one without a card
  if (card && faults.every_card) overlap = card;
  // One card is enough for the message: "zelk-gemm-e2e@2=hang;zelk-gemm-e2e=hang" is refused
  // naming card 2.
  if (!card && !faults.by_card.empty()) overlap = faults.by_card.begin()->first;
  if (overlap) {
    return fmt::format("a second fault for {} on card {} (an entry without a card applies on every card)", name,
                       *overlap);
  }
  // Overlaps between the two forms are dealt with, so what remains is a repeat of the same form.
  // For a card, emplace tests and inserts in one step and leaves an earlier fault in place.
  if (!card) {
    if (faults.every_card) return fmt::format("a second fault for {}", name);
    faults.every_card = fault;
  } else if (!faults.by_card.emplace(*card, fault).second) {
    return fmt::format("a second fault for {} on card {}", name, *card);
  }
  return std::nullopt;
}

std::expected<FaultPlan, SettingError> FaultPlan::from_environment(const Environment& environment) {
  const auto value = environment.get(FAULT_VARIABLE);
  // An unset variable and an empty one both give a plan without faults.
  if (!value) return FaultPlan{};
  return parse(*value);
}

// A fault set for this card is looked up first, then the one for every card, which may be empty.
std::optional<Fault> FaultPlan::for_runner(RunnerName runner, CardId card) const {
  auto found = faults_.find(runner);
  if (found == faults_.end()) return std::nullopt;
  auto on_card = found->second.by_card.find(card);
  if (on_card != found->second.by_card.end()) return on_card->second;
  return found->second.every_card;
}

}  // namespace zelk_emulator
