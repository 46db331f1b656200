// The five runner programs built on the emulated card, and how they end.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zelk_emulator {

enum class RunnerName { HostExchange, Graph, Randomized, Gemm, AttentionF16 };

inline constexpr std::array<RunnerName, 5> ALL_RUNNERS = {
    RunnerName::HostExchange, RunnerName::Graph, RunnerName::Randomized, RunnerName::Gemm, RunnerName::AttentionF16};

// The name the suite launches the runner by (the build defines them, in cmake/ZelkRunners.cmake).
std::string_view executable_name(RunnerName runner);
std::optional<RunnerName> runner_from_executable_name(std::string_view name);

// A runner's exit codes. Anything but Success fails the scenario that ran it.
enum class RunnerExit : int {
  Success = 0,        // the card computed the right result
  WrongResult = 1,    // the result differs from the host's; the first mismatch is printed
  BadSetting = 2,     // a setting (or ZELK_EMULATOR_FAULT) is malformed, out of range or contradictory
  DeviceFailure = 3,  // the card or the host refused (a program error, no memory, profile not writable)
};

}  // namespace zelk_emulator
