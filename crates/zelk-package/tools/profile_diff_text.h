// What `zelk-profile diff` prints: its options, and the comparison as text or
// as one JSON document.
#pragma once

#include <cstddef>
#include <string>

#include "zelk/package/profile_comparison.h"

namespace zelk_package {

// The options of diff (tool_options.cc reads them).
struct DiffOptions {
  std::size_t top_tiles = 10;
  bool json = false;
  double max_increase_percent = DEFAULT_MAX_INCREASE_PERCENT;
};

// clock: 1330000000 Hz in both
// tiles: 1472 in both
// exchange: 545 -> 577 samples, 19219488 -> 21708352 cycles, +2488864 (+12.9 %), over the limit
// ...  (one line per kind; wrapped samples are counted when there are any)
// tiles whose busy cycles changed most (--top 10):
//   tile 0 (row 0, column 0): 16400 -> 18500 busy cycles, +2100 (+12.8 %); exchange +1000, ...
// tiles only in the baseline: none
// tiles only in the profile: 2 (1472, 1473)
// cycle budget exceeded: ...   or   tiles differ from the baseline: ...
//                              or   within the cycle budget (limit 1 %)
std::string diff_text(const ProfileComparison& comparison, const std::string& base_file, const std::string& new_file);

// {"baseline": {"file", "clock_hz", "tiles", "samples"}, "profile": {...},
//  "clock_differs", "tile_count_differs", "max_increase_percent",
//  "kinds": [{"kind", "baseline": {"samples", "cycles", "wrapped"}, "profile": {...},
//             "change_cycles", "change_percent" (null for a kind new in the profile), "regression"}],
//  "top_tiles": [{"physical_tile", "row", "column" (null off the card),
//                 "baseline": {"exchange", "compute", "synchronization", "idle", "busy"}, "profile": {...},
//                 "change_busy_cycles", "change_busy_percent"}],
//  "baseline_only_tiles": [...], "profile_only_tiles": [...],
//  "tiles_differ" (tiles only in the baseline, or a different tile count: the
//  gate fails on them as on a kind's "regression"),
//  "within_budget", "message" (the cycle budget's failure, or null)}
std::string diff_json(const ProfileComparison& comparison, const std::string& base_file, const std::string& new_file);

}  // namespace zelk_package
