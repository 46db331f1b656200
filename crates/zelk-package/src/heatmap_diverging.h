// The diverging scale of a change heatmap: blue for fewer, white for no
// change, red for more (ColorBrewer's RdBu, reversed), readable by most
// colour-blind readers.
#pragma once

#include "heatmap_viridis.h"

namespace zelk_package::heatmap_diverging {

// The colour at `position`, -1 (the largest decrease) through 0 (no change)
// to 1 (the largest increase); values outside, NaN included, are clamped.
heatmap_viridis::Rgb colour_at(double position);

}  // namespace zelk_package::heatmap_diverging
