// The wyrand generator and its bounded draw, bit for bit, because the numbers
// it draws reach the runners and must be the same on every run.
//
//   Wyrand rng(0x243f6a8885a308d3);
//   rng.next_u64();                  // 0xc54e4afe19351146, state 0x5174f855300f8178
//   Wyrand(0x243f6a8885a308d3).bounded_u16(0, 1471);   // 144
#pragma once

#include <cstdint>
#include <expected>

namespace zelk_runtime {

struct EmptyRange {
  std::uint16_t low;
  std::uint16_t high;
};

// The full 128-bit product is part of the algorithm; GCC's extension type gives it directly.
__extension__ using Uint128 = unsigned __int128;

class Wyrand {
 public:
  // The state becomes the seed itself, with no mixing.
  explicit constexpr Wyrand(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t next_u64() {
    state_ += 0x2d358dccaa6c78a5ULL;
    const Uint128 product = static_cast<Uint128>(state_) * static_cast<Uint128>(state_ ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  constexpr std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64()); }

  // A uniform draw from low..high inclusive (multiply-and-reject), or
  // EmptyRange when high < low.
  constexpr std::expected<std::uint16_t, EmptyRange> bounded_u16(std::uint16_t low, std::uint16_t high) {
    if (high < low) {
      return std::unexpected(EmptyRange{low, high});
    }
    if (low == 0 && high == UINT16_MAX) {
      return static_cast<std::uint16_t>(next_u32());
    }
    const std::uint32_t n = static_cast<std::uint32_t>(high - low) + 1U;
    std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * n;
    if (static_cast<std::uint32_t>(m) < n) {
      const std::uint32_t threshold = (0U - n) % n;  // (2^32 - n) mod n
      while (static_cast<std::uint32_t>(m) < threshold) {
        m = static_cast<std::uint64_t>(next_u32()) * n;
      }
    }
    return static_cast<std::uint16_t>(low + static_cast<std::uint16_t>(m >> 32));
  }

  constexpr std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace zelk_runtime
