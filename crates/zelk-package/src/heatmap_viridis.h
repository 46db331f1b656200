// The viridis colour scale: perceptually uniform, readable in greyscale and by
// most colour-blind readers, from dark purple (low) to yellow (high).
#pragma once

#include <cstdint>
#include <string>

namespace zelk_package::heatmap_viridis {

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// The colour at `position` along the scale, 0 (lowest) to 1 (highest); values
// outside that range, NaN included, are clamped to the nearer end.
Rgb colour_at(double position);

// "#rrggbb", lowercase, as SVG and CSS take it.
std::string hex(Rgb colour);

}  // namespace zelk_package::heatmap_viridis
