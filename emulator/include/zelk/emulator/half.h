// IEEE 754 binary16 ("half") conversion, done in software so that results do
// not depend on the host compiler's or CPU's half-precision support.
//
// float -> half rounds to nearest, ties to even, through the subnormal range;
// values beyond the largest half (65504) round to infinity exactly as IEEE
// says (65520 and above become inf); NaNs stay NaN (quiet, sign and the top
// payload bits kept). half -> float is exact for every one of the 65536 values.
#pragma once

#include <cstdint>

namespace zelk_emulator {

using Half = std::uint16_t;  // the bit pattern of a binary16 value

Half float_to_half(float value);
float half_to_float(Half value);

}  // namespace zelk_emulator
