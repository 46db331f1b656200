// The cycle profile as an SVG heatmap of the T880 card.
//
// The picture shows the card as it is laid out: 23 rows of 64 columns, row 0
// at the top and column 0 at the left, one 14 px cell per physical tile
// (physical = row * 64 + column). Each cell is coloured by the tile's cycles of
// one kind on the viridis scale, from the smallest value on the card (dark
// purple) to the largest (yellow), and carries a tooltip with its physical and
// logical numbers, row, column and cycles of every kind. A legend, axis labels
// and a title naming the kind and the clock go around the cells. When every
// tile has the same value, the legend shows that one colour and value instead
// of the scale; when no tile has an entry, it shows no colour at all.
//
// A sample counts its cycles by the rule of sample_cycles.h (an end below its
// start is one wrap of the counter). Entries that repeat a physical tile are summed. Tiles with no
// entry are drawn hatched; entries whose physical number lies beyond the card
// (1472 and above) have no cell. Both are returned so that the caller can say so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

// The step kinds (same order as ProfileStepKind), plus Busy: every kind but Idle.
enum class HeatmapKind : std::uint8_t { Exchange, Compute, Synchronization, Idle, Busy };

// "exchange", "compute", "synchronization", "idle" or "busy"; nothing for any
// other text (the match is exact: no case folding, no trimming).
std::optional<HeatmapKind> parse_heatmap_kind(std::string_view text);

// The lowercase name that parse_heatmap_kind accepts for `kind`.
std::string_view heatmap_kind_name(HeatmapKind kind);

struct HeatmapStats {
  // Physical numbers of the card's tiles that the profile has no entry for, ascending.
  std::vector<std::uint32_t> missing_tiles;
  // Physical numbers of 1472 and above that the profile has entries for,
  // ascending, each once. They are not in the picture.
  std::vector<std::uint32_t> off_card_tiles;
};

// Keeps, while a profile is read, what its heatmaps need and nothing more:
// each card tile's cycles of every kind, and the physical numbers beyond the
// card. Its memory does not grow with the number of samples.
class HeatmapSink final : public ProfileSink {
 public:
  HeatmapSink();
  ~HeatmapSink() override;
  HeatmapSink(const HeatmapSink&) = delete;
  HeatmapSink& operator=(const HeatmapSink&) = delete;

  void start(const ProfileStart& profile) override;
  void sample(const SampleView& sample) override;
  void end_tile(std::uint32_t physical_tile) override;
  void finish() override;

  // Writes the heatmap of `kind` for the profile read, once the read has
  // finished, as one standalone SVG document. Write failures are not reported
  // here: they leave `out` in its failed state, which the caller checks.
  HeatmapStats write_svg(HeatmapKind kind, std::ostream& out) const;

  // The heatmap of the change from `base` (another sink, read from the
  // baseline profile): each tile coloured by its cycles of `kind` here less
  // those in `base`, on a diverging scale centred on no change (blue fewer,
  // white none, red more) whose ends are the largest change either way; its
  // tooltip gives both values and the change in cycles and percent, and the
  // legend the scale's ends in cycles and the change of the tiles' total in
  // cycles and percent. A tile without an entry in either profile is hatched,
  // and counted in the missing tiles returned (those of both profiles).
  HeatmapStats write_change_svg(const HeatmapSink& base, HeatmapKind kind, std::ostream& out) const;

 private:
  struct Card;
  std::unique_ptr<Card> card_;  // from start() on
};

// The heatmap of a report already read, through HeatmapSink.
HeatmapStats write_heatmap_svg(const ProfileReport& report, HeatmapKind kind, std::ostream& out);

}  // namespace zelk_package
