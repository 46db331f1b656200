// The emulated card's cycle model: the one place that says what a step costs.
//
// Every cycle count in a profile follows from these constants and from what a
// program really did (bytes moved, operations counted by its vertices), so the
// same program always gives the same profile. The figures are of the order of
// a real tile's, which keeps profiles plausible; they are not measurements.
//
// A program runs in bulk-synchronous supersteps; within one superstep:
//
//   compute          each tile runs its vertices one after another; a vertex
//                    costs COMPUTE_VERTEX_LAUNCH_CYCLES plus
//                    COMPUTE_CYCLES_PER_OPERATION per operation it reports.
//                    Tiles without vertices are idle until the slowest tile ends.
//   synchronization  every tile waits for the slowest one, then pays
//                    BARRIER_CYCLES; a tile that finished early spends the wait
//                    in the synchronization step.
//   exchange         a tile that sends or receives pays EXCHANGE_SETUP_CYCLES
//                    plus EXCHANGE_CYCLES_PER_BYTE for each byte of the larger
//                    of its outgoing and incoming traffic (a multicast leaves
//                    its source once); the phase lasts as long as its busiest
//                    tile, and every tile that takes part is in the exchange
//                    step for the whole phase. Tiles that do not take part idle.
#pragma once

#include <cstdint>

namespace zelk_emulator {

inline constexpr std::uint64_t CLOCK_HZ = 1'330'000'000;  // 1.33 GHz tile clock

inline constexpr std::uint64_t COMPUTE_VERTEX_LAUNCH_CYCLES = 16;
inline constexpr std::uint64_t COMPUTE_CYCLES_PER_OPERATION = 1;

inline constexpr std::uint64_t BARRIER_CYCLES = 150;

inline constexpr std::uint64_t EXCHANGE_SETUP_CYCLES = 32;
inline constexpr std::uint64_t EXCHANGE_CYCLES_PER_BYTE = 1;

}  // namespace zelk_emulator
