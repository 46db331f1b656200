#include "heatmap_viridis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

namespace zelk_package::heatmap_viridis {
namespace {

// matplotlib's 256-entry viridis table, sampled at 32 evenly spaced entries
// (index round(i * 255 / 31)) and rounded to 8-bit sRGB. Linear interpolation
// between neighbours stays within one or two steps of the full table.
constexpr std::array<std::uint32_t, 32> VIRIDIS_SAMPLES = {
    0x440154, 0x470d60, 0x48186a, 0x482475, 0x472e7c, 0x453882, 0x424186, 0x3e4c8a, 0x3a548c, 0x365d8d, 0x32658e,
    0x2e6d8e, 0x2b758e, 0x287d8e, 0x25848e, 0x228c8d, 0x1f948c, 0x1e9c89, 0x20a386, 0x25ab82, 0x2eb37c, 0x3aba76,
    0x48c16e, 0x58c765, 0x69cd5b, 0x7fd34e, 0x93d741, 0xa8db34, 0xbddf26, 0xd5e21a, 0xeae51a, 0xfde725,
};

std::uint8_t channel(std::uint32_t rgb, int shift) { return static_cast<std::uint8_t>((rgb >> shift) & 0xFF); }

std::uint8_t mix(std::uint8_t low, std::uint8_t high, double fraction) {
  return static_cast<std::uint8_t>(std::lround(low + (high - low) * fraction));
}

}  // namespace

Rgb colour_at(double position) {
  if (!(position > 0.0)) position = 0.0;  // also catches NaN
  if (position > 1.0) position = 1.0;
  const double scaled = position * static_cast<double>(VIRIDIS_SAMPLES.size() - 1);
  const auto low_index = static_cast<std::size_t>(scaled);
  const std::size_t high_index = std::min(low_index + 1, VIRIDIS_SAMPLES.size() - 1);
  const double fraction = scaled - static_cast<double>(low_index);
  const std::uint32_t low = VIRIDIS_SAMPLES[low_index];
  const std::uint32_t high = VIRIDIS_SAMPLES[high_index];
  return Rgb{mix(channel(low, 16), channel(high, 16), fraction), mix(channel(low, 8), channel(high, 8), fraction),
             mix(channel(low, 0), channel(high, 0), fraction)};
}

std::string hex(Rgb colour) { return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue); }

}  // namespace zelk_package::heatmap_viridis
