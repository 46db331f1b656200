/*
 * Maps a position to a place between two neighbouring stops and blends their channels linearly.
 * Position 0.125 scales to 4.5, halfway from stop 4 to stop 5, so red goes from 247 and 253 to
 * 250.
 */
#include "heatmap_diverging.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace zelk_package::heatmap_diverging {
namespace {

using heatmap_viridis::Rgb;

// Nine evenly spaced stops from -1 to 1.
constexpr std::array<Rgb, 9> STOPS = {{
    {0x21, 0x66, 0xac},
    {0x43, 0x93, 0xc3},
    {0x92, 0xc5, 0xde},
    {0xd1, 0xe5, 0xf0},
    {0xf7, 0xf7, 0xf7},
    {0xfd, 0xdb, 0xc7},
    {0xf4, 0xa5, 0x82},
    {0xd6, 0x60, 0x4d},
    {0xb2, 0x18, 0x2b},
}};

std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
  // The difference is taken as int, so a falling channel works too.
  return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

}  // namespace

Rgb colour_at(double position) {
  if (!(position > -1.0)) position = -1.0;  // NaN too
  if (position > 1.0) position = 1.0;
  const double scaled = (position + 1.0) / 2.0 * static_cast<double>(STOPS.size() - 1);
  const auto low = static_cast<std::size_t>(scaled);
  // Position 1 scales to 8, the last stop, which has no neighbour to blend with.
  if (low + 1 >= STOPS.size()) return STOPS.back();
  const double t = scaled - static_cast<double>(low);
  return Rgb{mix(STOPS[low].red, STOPS[low + 1].red, t), mix(STOPS[low].green, STOPS[low + 1].green, t),
             mix(STOPS[low].blue, STOPS[low + 1].blue, t)};
}

}  // namespace zelk_package::heatmap_diverging
