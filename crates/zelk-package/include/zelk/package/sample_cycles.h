// How many cycles a sample counts: the one rule that every view of a profile
// (summary, check, heatmap, trace, diff) and the cycle budget apply.
//
// A sample's cycle counts are the card's 32-bit cycle counter read when the
// step began and when it ended. A step that runs while the counter passes
// 2^32 ends on a count below its start; the counter wrapped once, and the
// step's length is (end - start) mod 2^32, which 32-bit unsigned arithmetic
// gives exactly. So a sample whose end lies below its start counts that many
// cycles, and views flag it as wrapped. Why this rule and not zero: a wrap is
// what the counter does, and the modular difference is the step's true length
// for any step shorter than 2^32 cycles (3.2 s at 1.33 GHz); a sample written
// wrongly shows up as a large flagged number instead of vanishing, and a cycle
// budget never passes because cycles were dropped.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk_package {

// end - start, modulo 2^32.
constexpr std::uint32_t sample_cycles(std::uint32_t start_cycle, std::uint32_t end_cycle) {
  return end_cycle - start_cycle;
}

// True when the counter wrapped during the sample: its end lies below its start.
constexpr bool sample_wrapped(std::uint32_t start_cycle, std::uint32_t end_cycle) { return end_cycle < start_cycle; }

// How the views that annotate samples (the trace) name a wrapped one.
inline constexpr std::string_view WRAPPED_SAMPLE_NOTE =
    "end cycle below start cycle: counted as one wrap of the 32-bit counter";

}  // namespace zelk_package
