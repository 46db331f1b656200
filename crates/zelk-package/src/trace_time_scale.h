// The trace's clock: cycle counts as exact decimals of trace microseconds.
//
// In the cycles base a cycle is one trace microsecond. In the real base,
// trace times are whole steps of 2^-bits microseconds, written as exact
// decimals; the grid is the coarsest one finer than a cycle, so distinct
// cycles stay distinct; with clock_hz 0 there is no time and one cycle stands
// for one microsecond. Viewers read times as doubles and add and subtract
// them; every value stays below 2^53 steps, so those sums are exact and a
// sample's ts + dur is the very double of the next sample's ts.
#pragma once

#include <fmt/format.h>

#include <cstdint>

namespace zelk_package {

class TimeScale {
 public:
  TimeScale(std::uint64_t clock_hz, bool cycle_per_microsecond) : clock_hz_(cycle_per_microsecond ? 0 : clock_hz) {
    while (clock_hz_ != 0 && step_bits_ < MAX_STEP_BITS && (Uint128{1'000'000} << step_bits_) <= clock_hz_) {
      ++step_bits_;
    }
  }

  bool in_cycles() const { return clock_hz_ == 0; }

  // One trace microsecond: where cycle 0 lies.
  std::uint64_t lead() const { return std::uint64_t{1} << step_bits_; }

  // Rounded to nearest. Counts run below 2^33 (a sample's end past a wrap of
  // the 32-bit counter), which keeps the result below 2^53 - 2^40 even for a
  // 1 Hz clock, so that the lead added stays below 2^53 too.
  std::uint64_t steps(std::uint64_t cycles) const {
    if (in_cycles()) return cycles;
    const Uint128 scaled = (Uint128{cycles} * 1'000'000) << step_bits_;
    return static_cast<std::uint64_t>((scaled + clock_hz_ / 2) / clock_hz_);
  }

  // `steps` as the exact decimal of its value in the time unit: "0", "1.5", "0.00048828125".
  void append(fmt::memory_buffer& out, std::uint64_t steps) const {
    const std::uint64_t mask = (std::uint64_t{1} << step_bits_) - 1;
    fmt::format_to(fmt::appender(out), "{}", steps >> step_bits_);
    std::uint64_t fraction = steps & mask;
    if (fraction != 0) out.push_back('.');
    while (fraction != 0) {  // each digit is exact: a binary fraction has a finite decimal
      fraction *= 10;
      out.push_back(static_cast<char>('0' + (fraction >> step_bits_)));
      fraction &= mask;
    }
  }

 private:
  __extension__ using Uint128 = unsigned __int128;
  // Beyond this the grid may be coarser than a cycle; only clocks above 10^18 Hz get there.
  static constexpr unsigned MAX_STEP_BITS = 40;

  std::uint64_t clock_hz_;
  unsigned step_bits_ = 0;
};

}  // namespace zelk_package
