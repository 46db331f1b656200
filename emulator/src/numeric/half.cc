#include "zelk/emulator/half.h"

#include <bit>

namespace zelk_emulator {

Half float_to_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000U;
  const std::uint32_t exponent = (bits >> 23) & 0xffU;
  std::uint32_t mantissa = bits & 0x7fffffU;

  if (exponent == 0xff) {
    // Infinity stays infinity; a NaN keeps its top payload bits and is made quiet,
    // so that no NaN can turn into infinity by losing its low bits.
    return static_cast<Half>(sign | 0x7c00U | (mantissa != 0 ? 0x0200U | (mantissa >> 13) : 0U));
  }

  // The value's exponent rebased for half precision (bias 15 instead of 127).
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  if (half_exponent >= 0x1f) return static_cast<Half>(sign | 0x7c00U);  // too large even before rounding

  std::uint32_t significand;  // the half's bits below the sign, before rounding
  int dropped;                // how many low bits of `mantissa` rounding removes
  if (half_exponent <= 0) {
    // Subnormal half (or zero): the implicit leading one becomes explicit and the
    // value shifts right by the missing exponent range.
    if (half_exponent < -10) return static_cast<Half>(sign);  // below half the smallest subnormal
    mantissa |= 0x800000U;
    significand = 0;
    dropped = 14 - half_exponent;
  } else {
    significand = static_cast<std::uint32_t>(half_exponent) << 10;
    dropped = 13;
  }

  const std::uint32_t kept = mantissa >> dropped;
  const std::uint32_t remainder = mantissa & ((1U << dropped) - 1U);
  const std::uint32_t halfway = 1U << (dropped - 1);
  std::uint32_t result = significand + kept;
  // Ties go to the even neighbour. A carry out of the mantissa correctly bumps
  // the exponent, up to infinity (0x7c00) for the largest values.
  if (remainder > halfway || (remainder == halfway && (kept & 1U) != 0)) ++result;
  return static_cast<Half>(sign | result);
}

float half_to_float(Half value) {
  const std::uint32_t sign = static_cast<std::uint32_t>(value & 0x8000U) << 16;
  const std::uint32_t exponent = (value >> 10) & 0x1fU;
  std::uint32_t mantissa = value & 0x3ffU;

  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000U | (mantissa << 13));
  if (exponent == 0) {
    if (mantissa == 0) return std::bit_cast<float>(sign);
    // Subnormal half: normalise it, since every half subnormal is a normal float.
    int shift = 0;
    while ((mantissa & 0x400U) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3ffU;
    const std::uint32_t float_exponent = static_cast<std::uint32_t>(127 - 15 + 1 - shift);
    return std::bit_cast<float>(sign | (float_exponent << 23) | (mantissa << 13));
  }
  return std::bit_cast<float>(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

}  // namespace zelk_emulator
