/*
 * Compares the software conversion between float and Half with the compiler's own _Float16, bit
 * for bit wherever the value is not a NaN. Widening is tried on all 65536 halves. Narrowing is
 * tried around each rounding tie and on an even sweep of float patterns, and a table then pins
 * chosen results without the oracle.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "zelk/emulator/half.h"

namespace zelk_emulator {
namespace {

// GCC's _Float16 serves as an independent oracle for the software conversion.
Half oracle_from_float(float value) {
  const _Float16 half = static_cast<_Float16>(value);
  Half bits;
  std::memcpy(&bits, &half, sizeof bits);
  return bits;
}

float oracle_to_float(Half bits) {
  _Float16 half;
  std::memcpy(&half, &bits, sizeof half);
  return static_cast<float>(half);
}

// An exponent of all ones means infinity or NaN, and only a nonzero fraction makes it NaN: 0x7c00
// is infinity, 0x7c01 is not.
bool is_nan_half(Half bits) { return (bits & 0x7c00U) == 0x7c00U && (bits & 0x03ffU) != 0; }

TEST(Half, EveryHalfWidensExactly) {
  for (std::uint32_t bits = 0; bits <= 0xffffU; ++bits) {
    const auto half = static_cast<Half>(bits);
    const float mine = half_to_float(half);
    if (is_nan_half(half)) {
      EXPECT_TRUE(std::isnan(mine)) << std::hex << bits;
      // For a NaN only the sign is compared; its payload bits are left open.
      EXPECT_EQ(std::signbit(mine), (bits & 0x8000U) != 0) << std::hex << bits;
      continue;
    }
    // Comparing bits rather than floats keeps 0x8000 and 0x0000 apart, since -0.0F == 0.0F is
    // true.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(mine), std::bit_cast<std::uint32_t>(oracle_to_float(half)))
        << std::hex << bits;
    ASSERT_EQ(float_to_half(mine), half) << std::hex << bits;  // and narrows back to itself
  }
}

TEST(Half, NarrowingRoundsToNearestEvenLikeTheHardware) {
  // Every tie and both neighbours of every tie between consecutive halves,
  // which covers subnormals, the normal range and the overflow edge...
  for (std::uint32_t bits = 0; bits < 0x7c00U; ++bits) {
    const double low = half_to_float(static_cast<Half>(bits));
    // The half after 0x7bff (65504) is infinity, which has no midpoint. Using 65536, the next
    // value the spacing would give, puts the tie at 65520, where rounding to infinity begins.
    const double high = bits + 1 == 0x7c00U ? 65536.0 : half_to_float(static_cast<Half>(bits + 1));
    const float tie = static_cast<float>((low + high) / 2);
    for (const float value : {tie, std::nextafter(tie, 0.0F), std::nextafter(tie, 1e9F), -tie}) {
      ASSERT_EQ(float_to_half(value), oracle_from_float(value)) << value;
    }
  }
  // ...and a sweep over all float bit patterns for everything else.
  for (std::uint64_t bits = 0; bits <= 0xffffffffULL; bits += 0x10001ULL) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (std::isnan(value)) {
      EXPECT_TRUE(is_nan_half(float_to_half(value))) << std::hex << bits;
    } else {
      ASSERT_EQ(float_to_half(value), oracle_from_float(value)) << std::hex << bits;
    }
  }
}

TEST(Half, EdgeCases) {
  struct Case {
    float value;
    Half expected;
    const char* why;
  };
  const Case cases[] = {
      {1.0F, 0x3c00, "one"},
      {-0.0F, 0x8000, "negative zero keeps its sign"},
      {65504.0F, 0x7bff, "largest half"},
      {65519.996F, 0x7bff, "just below the rounding edge"},
      {65520.0F, 0x7c00, "halfway to the next power: rounds to infinity"},
      {1e9F, 0x7c00, "overflow"},
      {-std::numeric_limits<float>::infinity(), 0xfc00, "negative infinity"},
      {0x1p-14F, 0x0400, "smallest normal"},
      {0x1p-24F, 0x0001, "smallest subnormal"},
      {0x1p-25F, 0x0000, "half the smallest subnormal ties to even zero"},
      {0x1.000002p-25F, 0x0001, "just above that tie rounds up"},
      {0x3p-25F, 0x0002, "1.5 subnormal units tie to even 2"},
      {0x1p-26F, 0x0000, "a quarter unit rounds down"},
      {0x1.ffcp-15F, 0x0400, "the largest subnormal's carry becomes the smallest normal"},
      {2049.0F, 0x6800, "2049 ties to even 2048"},
      {2051.0F, 0x6802, "2051 ties to even 2052"},
  };
  // Halves are 2 apart from 2048 to 4096, so 2049 lies midway between 0x6800 and 0x6801 and goes
  // to the even pattern, 0x6800.
  for (const Case& c : cases) EXPECT_EQ(float_to_half(c.value), c.expected) << c.why;
  const Half nan = float_to_half(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(is_nan_half(nan));
  // A NaN whose payload sits only in low bits must not turn into infinity.
  EXPECT_TRUE(is_nan_half(float_to_half(std::bit_cast<float>(0x7f800001U))));
}

}  // namespace
}  // namespace zelk_emulator
