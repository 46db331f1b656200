// How a runner with a flaky:P fault decides whether this run fails.
//
// One draw from the project's wyrand generator, seeded with
// ZELK_EMULATOR_FAULT_SEED (decimal u64) when it is set, else with a seed
// taken from the clock and the process id. The draw is a number of millionths
// in [0, 1000000); the run fails when it lies below P's millionths, so P = 0
// never fails and P = 1 always does. The runner prints the seed, so that
// ZELK_EMULATOR_FAULT_SEED set to it repeats the draw.
//
// The seed has its own variable rather than ZELK_RANDOM_SEED: that one is the
// randomized runner's graph seed, which the suite always sets to one of three
// fixed values, so a draw seeded by it would give the same verdict on every
// retry of that runner, and could not be repeated without changing the graph.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zelk/emulator/settings.h"

namespace zelk_emulator {

inline constexpr const char* FAULT_SEED_VARIABLE = "ZELK_EMULATOR_FAULT_SEED";

// Nothing when the variable is unset.
std::expected<std::optional<std::uint64_t>, SettingError> read_fault_seed(const Environment& environment);

// A seed that differs from run to run: the clock's nanoseconds, mixed with
// the process id so that runners started within one clock tick differ too.
std::uint64_t seed_from_clock();

// The draw of one run, in millionths: [0, 1000000).
std::uint32_t flaky_draw(std::uint64_t seed);

}  // namespace zelk_emulator
