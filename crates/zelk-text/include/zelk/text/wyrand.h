// The wyrand generator and its bounded draws, bit for bit: one 64-bit word of
// state and the same sequence for the same seed on every machine. The suite's
// randomized scenarios hand what it draws to the runners, and the emulated card
// draws its jitter, random graphs and test data from it, so neither the
// constants nor the draws may change.
//
//   Wyrand rng(0x243f6a8885a308d3);
//   rng.next_u64();                                    // 0xc54e4afe19351146, state 0x5174f855300f8178
//   Wyrand(0x243f6a8885a308d3).bounded_u16(0, 1471);   // 144
//   Wyrand(0x243f6a8885a308d3).below(1472);            // 144 as well
#pragma once

#include <cstdint>
#include <expected>

namespace zelk_text {

// The range that bounded_u16 was asked for, when it holds no value.
struct EmptyRange {
  std::uint16_t low;
  std::uint16_t high;
};

class Wyrand {
  // The full 128-bit product is part of the algorithm; GCC's extension type gives it directly.
  __extension__ using Product = unsigned __int128;

 public:
  // The state becomes the seed itself, with no mixing.
  explicit constexpr Wyrand(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t next_u64() {
    state_ += 0x2d358dccaa6c78a5ULL;
    const Product product = static_cast<Product>(state_) * static_cast<Product>(state_ ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  constexpr std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64()); }

  // Uniform in [0, bound); bound must be positive. Lemire's multiply-and-reject
  // on 32-bit outputs, so no value is favoured; each rejected output is consumed.
  constexpr std::uint32_t below(std::uint32_t bound) {
    std::uint64_t product = std::uint64_t{next_u32()} * bound;
    if (static_cast<std::uint32_t>(product) < bound) {
      const std::uint32_t threshold = (0U - bound) % bound;  // (2^32 - bound) mod bound
      while (static_cast<std::uint32_t>(product) < threshold) {
        product = std::uint64_t{next_u32()} * bound;
      }
    }
    return static_cast<std::uint32_t>(product >> 32);
  }

  // Uniform in [low, high]; low <= high. The full range takes one output as it is.
  constexpr std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    if (high - low == UINT32_MAX) return next_u32();
    return low + below(high - low + 1);
  }

  // Uniform in [low, high], or EmptyRange (drawing nothing) when high < low.
  // The full range takes the low 16 bits of one 32-bit output.
  constexpr std::expected<std::uint16_t, EmptyRange> bounded_u16(std::uint16_t low, std::uint16_t high) {
    if (high < low) {
      return std::unexpected(EmptyRange{low, high});
    }
    if (low == 0 && high == UINT16_MAX) {
      return static_cast<std::uint16_t>(next_u32());
    }
    return static_cast<std::uint16_t>(low + below(static_cast<std::uint32_t>(high - low) + 1U));
  }

  // Uniform float in [-1, 1), from the top 24 bits of one output.
  constexpr float signed_unit() { return static_cast<float>(next_u64() >> 40) * (2.0F / 16777216.0F) - 1.0F; }

  constexpr std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace zelk_text
