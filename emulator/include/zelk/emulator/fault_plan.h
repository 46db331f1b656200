// ZELK_EMULATOR_FAULT: making one runner misbehave on purpose.
//
// The value is a ";"-separated list of RUNNER=ACTION or RUNNER@CARD=ACTION
// entries, RUNNER being one of the five executable names and CARD a decimal
// card id (card_id.h). An empty value means no fault. A runner acts only on
// the entry naming it: RUNNER@CARD only when it runs on card CARD, RUNNER on
// every card. At most one entry may apply to a runner on any one card, so two
// entries for one runner must both name a card, and different ones.
//
//   RUNNER=exit:N                 exit with code N (0 to 255) instead of working
//   RUNNER=signal:S               die by signal S (one whose default action ends
//                                 a process, e.g. 6, 9, 11, 15)
//   RUNNER=corrupt                flip one byte of device data before the check
//                                 reads it; the check must catch it (exit 1)
//   RUNNER=hang                   wait, without running, until a signal ends it
//   RUNNER=flaky:P                fail as corrupt does with probability P (0 to 1,
//                                 at most 6 digits after the point), drawn from
//                                 ZELK_EMULATOR_FAULT_SEED or the clock (flaky_draw.h)
//   zelk-gemm-e2e=slow:F          multiply every cycle count of the profile by F
//                                 (1 to 1000, at most 3 digits after the point)
//   zelk-gemm-e2e=profile-without:KIND
//                                 write the profile without KIND's samples
//                                 (exchange, compute, synchronization or idle)
//   zelk-gemm-e2e=no-profile      exit 0 without writing the profile
//
// e.g. ZELK_EMULATOR_FAULT='zelk-host-e2e@1=corrupt;zelk-gemm-e2e=profile-without:idle'
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/emulator/card_id.h"
#include "zelk/emulator/cycle_timeline.h"
#include "zelk/emulator/runner_name.h"
#include "zelk/emulator/settings.h"

namespace zelk_emulator {

inline constexpr const char* FAULT_VARIABLE = "ZELK_EMULATOR_FAULT";

struct ExitFault {
  int code = 0;
};
struct SignalFault {
  int signal = 0;
};
struct CorruptFault {};
struct ProfileWithoutFault {
  StepKind kind = StepKind::Idle;
};
struct NoProfileFault {};
struct HangFault {};

// Probabilities in millionths: "0.25" is 250000, and 1000000 fails every run.
inline constexpr unsigned FLAKY_PROBABILITY_DIGITS = 6;
inline constexpr std::uint32_t FLAKY_ALWAYS = 1'000'000;
struct FlakyFault {
  std::uint32_t failure_millionths = 0;
};

// Factors in thousandths: "1.5" is 1500. Slower only, so no step gets
// shorter; at most 1000 times, so that the profile of the largest GEMM
// (296, about 408000 cycles) still fits the profile's 32-bit cycle counts.
inline constexpr unsigned SLOW_FACTOR_DIGITS = 3;
inline constexpr std::uint32_t SLOW_FACTOR_UNCHANGED = 1'000;
inline constexpr std::uint32_t SLOW_FACTOR_LARGEST = 1'000'000;
struct SlowFault {
  std::uint32_t factor_thousandths = SLOW_FACTOR_UNCHANGED;
};

using Fault = std::variant<ExitFault, SignalFault, CorruptFault, ProfileWithoutFault, NoProfileFault, HangFault,
                           FlakyFault, SlowFault>;

class FaultPlan {
 public:
  // Fails, naming ZELK_EMULATOR_FAULT and the offending entry, on an unknown
  // runner or action, a malformed card, a number out of range, an action the
  // runner does not have, an empty entry, or a second entry that applies to a
  // runner on a card another entry already covers.
  static std::expected<FaultPlan, SettingError> parse(std::string_view text);
  // No fault when the variable is unset.
  static std::expected<FaultPlan, SettingError> from_environment(const Environment& environment);

  // The fault that applies to `runner` on `card`, if any.
  std::optional<Fault> for_runner(RunnerName runner, CardId card) const;

 private:
  struct RunnerFaults {
    std::optional<Fault> every_card;
    std::map<CardId, Fault> by_card;
  };
  // What is wrong with adding the fault of one entry, or nothing once it is added.
  std::optional<std::string> add(RunnerName runner, std::optional<CardId> card, const Fault& fault);

  std::map<RunnerName, RunnerFaults> faults_;
};

}  // namespace zelk_emulator
