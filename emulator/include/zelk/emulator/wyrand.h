// A small seedable generator (wyrand): one 64-bit word of state, fast, and the
// same sequence for the same seed on every machine. Used wherever the card or
// a runner needs reproducible randomness (jitter, random graphs, test data).
#pragma once

#include <cstdint>

namespace zelk_emulator {

class Wyrand {
  __extension__ using Product = unsigned __int128;  // GCC's 128-bit type, for the full 64x64 product

 public:
  explicit Wyrand(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next_u64() {
    state_ += 0x2d358dccaa6c78a5ULL;
    const Product product = static_cast<Product>(state_) * static_cast<Product>(state_ ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64()); }

  // Uniform in [0, bound); bound must be positive. Lemire's multiply-and-reject,
  // so no value is favoured.
  std::uint32_t below(std::uint32_t bound) {
    std::uint64_t product = std::uint64_t{next_u32()} * bound;
    if (static_cast<std::uint32_t>(product) < bound) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
      while (static_cast<std::uint32_t>(product) < threshold) {
        product = std::uint64_t{next_u32()} * bound;
      }
    }
    return static_cast<std::uint32_t>(product >> 32);
  }

  // Uniform in [low, high], low <= high.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    if (high - low == 0xffffffffU) return next_u32();
    return low + below(high - low + 1);
  }

  // Uniform float in [-1, 1).
  float signed_unit() { return static_cast<float>(next_u64() >> 40) * (2.0F / 16777216.0F) - 1.0F; }

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace zelk_emulator
