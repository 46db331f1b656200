/*
 * Draws a T880 card as an SVG grid with one coloured cell per tile, either from one profile or as
 * the change between two. HeatmapSink gathers the cycles while a profile is read: start(), then
 * sample() and end_tile() for the tiles, then finish(), which sorts the lists that later steps
 * rely on. Its write methods hand the collected card to a HeatmapWriter, which first finds the
 * range of values and then sends out header, definitions, axes, cells and legend. Cells and legend
 * share that range, so a writer serves for one document.
 */
#include "zelk/package/heatmap_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "heatmap_diverging.h"
#include "heatmap_viridis.h"
#include "zelk/exchange/topology.h"
#include "zelk/package/profile_comparison.h"
#include "zelk/package/sample_cycles.h"
#include "zelk/package/step_kind_names.h"

namespace zelk_package {
namespace {

using zelk_exchange::T880_COLUMNS;
using zelk_exchange::T880_ROWS;
using zelk_exchange::T880_TILE_COUNT;

// Geometry, in px. The cell size keeps the whole card about 1000 px wide.
constexpr int CELL_PX = 14;
constexpr int GRID_LEFT_PX = 44;  // room for the row numbers and the "row" caption
constexpr int GRID_TOP_PX = 60;   // room for the title, the "column" caption and the column numbers
constexpr int GRID_WIDTH_PX = T880_COLUMNS * CELL_PX;
constexpr int GRID_HEIGHT_PX = T880_ROWS * CELL_PX;
constexpr int RIGHT_MARGIN_PX = 20;
constexpr int LEGEND_TOP_PX = GRID_TOP_PX + GRID_HEIGHT_PX + 28;
constexpr int LEGEND_BAR_WIDTH_PX = 320;
constexpr int SVG_WIDTH_PX = GRID_LEFT_PX + GRID_WIDTH_PX + RIGHT_MARGIN_PX;
// The lowest legend text has its baseline 6 + 14 + 13 = 33 px below LEGEND_TOP_PX, so 50 px leaves
// room for it.
constexpr int SVG_HEIGHT_PX = LEGEND_TOP_PX + 50;
constexpr int COLUMN_LABEL_EVERY = 8;

constexpr std::string_view MISSING_PATTERN_ID = "missing";
constexpr std::string_view SCALE_GRADIENT_ID = "scale";
constexpr std::string_view CHANGE_GRADIENT_ID = "change-scale";

// The document goes out in pieces of about this size, so that writing it
// takes little memory beyond what the sink keeps.
constexpr std::size_t FLUSH_THRESHOLD_BYTES = 64 * 1024;

// Cycles of one tile, summed per step kind. `present` tells a tile whose entry has zero cycles,
// which gets a colour, from one without an entry, which is hatched.
struct TileCycles {
  bool present = false;
  std::array<std::uint64_t, PROFILE_STEP_KINDS.size()> by_kind{};  // indexed by ProfileStepKind

  // Idle is left out: exchange 30, compute 50, synchronization 20 and idle 400 give 100.
  std::uint64_t busy() const {
    return of(ProfileStepKind::Exchange) + of(ProfileStepKind::Compute) + of(ProfileStepKind::Synchronization);
  }

  std::uint64_t of(ProfileStepKind kind) const { return by_kind[static_cast<std::size_t>(kind)]; }

  // HeatmapKind's first four values are the step kinds.
  std::uint64_t of(HeatmapKind kind) const {
    return kind == HeatmapKind::Busy ? busy() : of(static_cast<ProfileStepKind>(kind));
  }
};

struct CardCycles {
  std::vector<TileCycles> tiles = std::vector<TileCycles>(T880_TILE_COUNT);
  HeatmapStats stats;
};

// What a sink that read nothing shows: a card without entries.
const CardCycles& unread_card() {
  static const CardCycles unread;
  return unread;
}

// The topology keeps no inverse table; one pass over it gives all 1472 answers.
std::array<std::optional<std::uint16_t>, T880_TILE_COUNT> logical_numbers() {
  std::array<std::optional<std::uint16_t>, T880_TILE_COUNT> logical{};
  const zelk_exchange::Topology topology = zelk_exchange::Topology::t880();
  const auto table = topology.logical_to_physical();
  for (std::size_t l = 0; l < table.size() && l < T880_TILE_COUNT; ++l) {
    // Entry l of the table holds a physical number, so the pair is turned round here. A number
    // beyond the card is passed over, and if two logical numbers name the same tile the lower one
    // stays. A tile that none names keeps an empty optional.
    if (table[l] < T880_TILE_COUNT && !logical[table[l]]) logical[table[l]] = static_cast<std::uint16_t>(l);
  }
  return logical;
}

// Round values strictly between `low` and `high` for the legend's ticks: the
// multiples of the smallest 1, 2 or 5 times a power of ten that gives no more
// steps than labels of that many digits fit side by side on the bar, less
// those too close to an end to be labelled beside it.
std::vector<std::uint64_t> legend_ticks(std::uint64_t low, std::uint64_t high, int bar_width_px) {
  std::vector<std::uint64_t> ticks;
  // No whole number lies strictly between ends less than 2 apart. The subtraction is unsigned, so
  // `low` must not exceed `high`.
  if (high - low < 2) return ticks;
  constexpr int DIGIT_PX = 6;
  constexpr int GAP_PX = 16;
  // For 0 to 1000 on 320 px, `high` has 4 digits, a label takes 4 * 6 + 16 = 40 px and 8 steps
  // fit. 1000 / 8 = 125 is the least step wanted, and 200 is the first round value to reach it.
  // The ticks are then 200, 400, 600 and 800.
  const auto digits = static_cast<int>(fmt::formatted_size("{}", high));
  const auto max_steps = static_cast<std::uint64_t>(std::max(2, bar_width_px / (digits * DIGIT_PX + GAP_PX)));
  const std::uint64_t wanted = (high - low) / max_steps + ((high - low) % max_steps != 0 ? 1 : 0);
  std::uint64_t step = 0;
  for (std::uint64_t power = 1; step == 0; power *= 10) {
    for (const std::uint64_t factor : {1, 2, 5}) {
      if (step == 0 && factor * power >= wanted) step = factor * power;
    }
    // Stops before 5 * power could pass the 64-bit limit: at power 10^18 the largest candidate is
    // 5 * 10^18, and the next power would overflow.
    if (step == 0 && power > UINT64_MAX / 100) step = wanted;  // no round value is that large
  }
  // An end label takes about a tenth of the bar.
  const std::uint64_t margin = (high - low) / 10;
  // Starts at the first multiple above `low`, so `low` itself gets no tick: with step 200, a low
  // of 400 starts at 600.
  for (std::uint64_t tick = (low / step + 1) * step; tick < high; tick += step) {
    if (tick - low > margin && high - tick > margin) ticks.push_back(tick);
    // Near the 64-bit limit `tick += step` would wrap to a small value and the loop would go on.
    if (tick > UINT64_MAX - step) break;
  }
  return ticks;
}

std::string clock_text(std::uint64_t clock_hz) {
  if (clock_hz == 0) return "clock_hz 0, clock unknown";
  if (clock_hz >= 1'000'000'000) return fmt::format("clock {:.4g} GHz", static_cast<double>(clock_hz) / 1e9);
  if (clock_hz >= 1'000'000) return fmt::format("clock {:.4g} MHz", static_cast<double>(clock_hz) / 1e6);
  return fmt::format("clock {} Hz", clock_hz);
}

std::string title_text(HeatmapKind kind, std::uint64_t clock_hz) {
  std::string name(heatmap_kind_name(kind));
  // Shifts an ASCII lower-case letter to upper case, 'b' to 'B'. The name must not be empty, which
  // heatmap_kind_name() ensures by falling back to "unknown".
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return fmt::format("{} cycles per tile, T880 card, {}", name, clock_text(clock_hz));
}

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string kind_caption(HeatmapKind kind) {
  if (kind == HeatmapKind::Busy) return "busy cycles (exchange + compute + synchronization)";
  return fmt::format("{} cycles", heatmap_kind_name(kind));
}

// Every text below is made here from numbers and fixed words; nothing from the
// profile reaches the SVG as text, so there is nothing to escape.
class HeatmapWriter {
 public:
  // Holds on to `out` by reference, so the stream must outlive the writer. The title made here is
  // for a single profile; write_change() replaces it.
  HeatmapWriter(std::uint64_t clock_hz, HeatmapKind kind, std::ostream& out)
      : clock_hz_(clock_hz), kind_(kind), title_(title_text(kind, clock_hz)), out_(out) {}

  HeatmapStats write(const CardCycles& card) {
    // Must come first: colour_of() and the legend read the range it leaves in `low_` and `high_`.
    find_range(card);
    append_header();
    append_definitions();
    append_title_and_axes();
    append_cells(card);
    append_legend(card.stats);
    append("</svg>\n");
    // Sends what is left below the flush threshold; without it the end of the document would stay
    // in the buffer.
    flush();
    return card.stats;
  }

  // The card coloured by each tile's change from `base` on a diverging scale
  // centred on no change. Tiles without an entry in either profile are hatched.
  HeatmapStats write_change(const CardCycles& base, const CardCycles& card) {
    std::string name(heatmap_kind_name(kind_));
    title_ = fmt::format("Change in {} cycles per tile from the baseline, T880 card, {}", name, clock_text(clock_hz_));
    HeatmapStats stats = combined_stats(base.stats, card.stats);
    find_change_range(base, card);
    append_header();
    append_definitions();
    append_change_definitions();
    append_title_and_axes();
    append_change_cells(base, card);
    append_change_legend(base, card, stats);
    append("</svg>\n");
    flush();
    return stats;
  }

 private:
  template <typename... Args>
  void append(fmt::format_string<Args...> format, Args&&... args) {
    // Text gathers in memory and goes out after the append that reaches the threshold, so a piece
    // may be a little larger than FLUSH_THRESHOLD_BYTES.
    fmt::format_to(fmt::appender(svg_), format, std::forward<Args>(args)...);
    if (svg_.size() >= FLUSH_THRESHOLD_BYTES) flush();
  }

  void flush() {
    out_.write(svg_.data(), static_cast<std::streamsize>(svg_.size()));
    svg_.clear();
  }

  void find_range(const CardCycles& card) {
    for (const TileCycles& tile : card.tiles) {
      if (!tile.present) continue;
      const std::uint64_t value = tile.of(kind_);
      // The first present tile sets both ends. Starting from the members' zeros would hold `low_`
      // at 0 even if no tile is that low.
      low_ = any_value_ ? std::min(low_, value) : value;
      high_ = any_value_ ? std::max(high_, value) : value;
      any_value_ = true;
    }
  }

  // A card where every tile has the same value is drawn in the scale's low colour.
  std::string colour_of(std::uint64_t value) const {
    // With a range of 100 to 300, 150 lies at 50 / 200 = 0.25. The test also avoids a division by
    // zero when both ends are equal.
    const double position = high_ > low_ ? static_cast<double>(value - low_) / static_cast<double>(high_ - low_) : 0.0;
    return heatmap_viridis::hex(heatmap_viridis::colour_at(position));
  }

  void append_header() {
    append(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"10\">\n"
        "<rect width=\"{0}\" height=\"{1}\" fill=\"#ffffff\"/>\n",
        SVG_WIDTH_PX, SVG_HEIGHT_PX);
  }

  void append_definitions() {
    append(
        "<defs>\n"
        "<pattern id=\"{}\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
        "patternTransform=\"rotate(45)\">\n"
        "<rect width=\"4\" height=\"4\" fill=\"#eeeeee\"/>\n"
        "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#888888\" stroke-width=\"1.5\"/>\n"
        "</pattern>\n"
        "<linearGradient id=\"{}\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">\n",
        MISSING_PATTERN_ID, SCALE_GRADIENT_ID);
    // As many stops as the viridis table has samples, so each stop falls on a sample and the
    // straight blend between stops follows colour_at().
    constexpr int STOPS = 32;
    for (int i = 0; i < STOPS; ++i) {
      const double position = static_cast<double>(i) / (STOPS - 1);
      append("<stop offset=\"{:.4f}\" stop-color=\"{}\"/>\n", position,
             heatmap_viridis::hex(heatmap_viridis::colour_at(position)));
    }
    append("</linearGradient>\n</defs>\n");
  }

  void append_title_and_axes() {
    append("<text id=\"title\" x=\"{}\" y=\"22\" font-size=\"15\" font-weight=\"bold\">{}</text>\n", GRID_LEFT_PX,
           title_);
    append("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"11\">column</text>\n",
           GRID_LEFT_PX + GRID_WIDTH_PX / 2, GRID_TOP_PX - 20);
    append("<g id=\"column-labels\" text-anchor=\"middle\">\n");
    for (int column = 0; column < T880_COLUMNS; ++column) {
      if (column % COLUMN_LABEL_EVERY != 0 && column != T880_COLUMNS - 1) continue;
      append("<text x=\"{}\" y=\"{}\">{}</text>\n", GRID_LEFT_PX + column * CELL_PX + CELL_PX / 2, GRID_TOP_PX - 5,
             column);
    }
    append("</g>\n");
    append("<text transform=\"translate(12 {}) rotate(-90)\" text-anchor=\"middle\" font-size=\"11\">row</text>\n",
           GRID_TOP_PX + GRID_HEIGHT_PX / 2);
    append("<g id=\"row-labels\" text-anchor=\"end\">\n");
    for (int row = 0; row < T880_ROWS; ++row) {
      append("<text x=\"{}\" y=\"{}\">{}</text>\n", GRID_LEFT_PX - 4, GRID_TOP_PX + row * CELL_PX + 11, row);
    }
    append("</g>\n");
  }

  // A cell's rectangle and the first lines of its tooltip: which tile it is.
  void append_cell_start(std::uint32_t physical, std::optional<std::uint16_t> logical, const std::string& fill) {
    // Physical numbers run along the rows: the tile numbered T880_COLUMNS is row 1, column 0.
    const std::uint32_t row = physical / T880_COLUMNS;
    const std::uint32_t column = physical % T880_COLUMNS;
    // The title and rect elements stay open for the caller, which adds its own tooltip lines and
    // must close both.
    append("<rect id=\"tile-{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"><title>", physical,
           GRID_LEFT_PX + static_cast<int>(column) * CELL_PX, GRID_TOP_PX + static_cast<int>(row) * CELL_PX, CELL_PX,
           CELL_PX, fill);
    if (logical) {
      append("tile {} (logical {})\nrow {}, column {}\n", physical, *logical, row, column);
    } else {
      append("tile {} (no logical number)\nrow {}, column {}\n", physical, row, column);
    }
  }

  void append_cells(const CardCycles& card) {
    const auto logical = logical_numbers();
    append("<g id=\"cells\" stroke=\"#ffffff\" stroke-width=\"0.5\">\n");
    for (std::uint32_t physical = 0; physical < T880_TILE_COUNT; ++physical) {
      const TileCycles& tile = card.tiles[physical];
      const std::string fill = tile.present ? colour_of(tile.of(kind_)) : fmt::format("url(#{})", MISSING_PATTERN_ID);
      append_cell_start(physical, logical[physical], fill);
      if (tile.present) {
        for (const ProfileStepKind step_kind : PROFILE_STEP_KINDS) {
          append("{}: {} cycles\n", step_kind_name(step_kind), tile.of(step_kind));
        }
        append("{}: {} cycles", heatmap_kind_name(HeatmapKind::Busy), tile.busy());
      } else {
        append("no entry in the profile");
      }
      append("</title></rect>\n");
    }
    append("</g>\n");
  }

  // Relies on find_range() having run. With no present tile the scale is left out, one common
  // value gets a single swatch, and otherwise a bar shows the range with its ticks.
  void append_legend(const HeatmapStats& stats) {
    const int bar_top = LEGEND_TOP_PX + 6;
    constexpr int BAR_HEIGHT = 14;
    append("<g id=\"legend\">\n");
    append("<text x=\"{}\" y=\"{}\" font-size=\"11\">{}</text>\n", GRID_LEFT_PX, LEGEND_TOP_PX, kind_caption(kind_));
    if (any_value_ && low_ == high_) {
      // A scale from a value to itself would show colours that no tile has.
      append(
          "<rect id=\"legend-swatch\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"#444444\" "
          "stroke-width=\"0.5\"/>\n",
          GRID_LEFT_PX, bar_top, CELL_PX, BAR_HEIGHT, colour_of(low_));
      append("<text id=\"legend-value\" x=\"{}\" y=\"{}\">every tile: {} cycles</text>\n", GRID_LEFT_PX + CELL_PX + 6,
             bar_top + 11, low_);
    } else if (any_value_) {
      append(
          "<rect id=\"legend-scale\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"url(#{})\" "
          "stroke=\"#444444\" stroke-width=\"0.5\"/>\n",
          GRID_LEFT_PX, bar_top, LEGEND_BAR_WIDTH_PX, BAR_HEIGHT, SCALE_GRADIENT_ID);
      append("<text id=\"legend-min\" x=\"{}\" y=\"{}\">{} cycles</text>\n", GRID_LEFT_PX, bar_top + BAR_HEIGHT + 13,
             low_);
      append("<text id=\"legend-max\" x=\"{}\" y=\"{}\" text-anchor=\"end\">{} cycles</text>\n",
             GRID_LEFT_PX + LEGEND_BAR_WIDTH_PX, bar_top + BAR_HEIGHT + 13, high_);
      // Ticks between the ends, so that colours that look alike can be told apart without hovering.
      append("<g id=\"legend-ticks\" text-anchor=\"middle\" stroke-width=\"1\">\n");
      for (const std::uint64_t tick : legend_ticks(low_, high_, LEGEND_BAR_WIDTH_PX)) {
        // Same proportion as in colour_of(), so a tick stands at its own colour: 200 on a scale of
        // 0 to 1000 lies at 44 + 320 * 0.2 = 108.0.
        const double x =
            GRID_LEFT_PX + LEGEND_BAR_WIDTH_PX * static_cast<double>(tick - low_) / static_cast<double>(high_ - low_);
        append("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#444444\"/>\n", x,
               bar_top + BAR_HEIGHT, bar_top + BAR_HEIGHT + 3);
        append("<text class=\"legend-tick\" x=\"{:.1f}\" y=\"{}\">{}</text>\n", x, bar_top + BAR_HEIGHT + 13, tick);
      }
      append("</g>\n");
    }

    const int swatch_left = GRID_LEFT_PX + LEGEND_BAR_WIDTH_PX + 40;
    append(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"url(#{})\" stroke=\"#444444\" "
        "stroke-width=\"0.5\"/>\n",
        swatch_left, bar_top, CELL_PX, CELL_PX, MISSING_PATTERN_ID);
    append("<text id=\"legend-missing\" x=\"{}\" y=\"{}\">no entry in the profile ({})</text>\n",
           swatch_left + CELL_PX + 6, bar_top + 11, count_of(stats.missing_tiles.size(), "tile", "tiles"));
    if (!stats.off_card_tiles.empty()) {
      append("<text id=\"legend-off-card\" x=\"{}\" y=\"{}\">not shown: {} beyond the card (1472 and above)</text>\n",
             swatch_left, bar_top + BAR_HEIGHT + 13,
             count_of(stats.off_card_tiles.size(), "physical number", "physical numbers"));
    }
    append("</g>\n");
  }

  // A tile that either profile lacks cannot be compared, so the lists are joined. set_union needs
  // both inputs sorted, as finish() leaves them, and keeps a shared number once: 3, 7 and 7, 9
  // give 3, 7, 9.
  static HeatmapStats combined_stats(const HeatmapStats& base, const HeatmapStats& card) {
    HeatmapStats stats;
    std::ranges::set_union(base.missing_tiles, card.missing_tiles, std::back_inserter(stats.missing_tiles));
    std::ranges::set_union(base.off_card_tiles, card.off_card_tiles, std::back_inserter(stats.off_card_tiles));
    return stats;
  }

  // The change of a tile with an entry in both profiles.
  double change_of(const TileCycles& base, const TileCycles& tile) const {
    // Converted before subtracting, since unsigned values would wrap: from 300 down to 200 this
    // gives -100.
    return static_cast<double>(tile.of(kind_)) - static_cast<double>(base.of(kind_));
  }

  void find_change_range(const CardCycles& base, const CardCycles& card) {
    for (std::uint32_t physical = 0; physical < T880_TILE_COUNT; ++physical) {
      const TileCycles& before = base.tiles[physical];
      const TileCycles& now = card.tiles[physical];
      if (!before.present || !now.present) continue;
      // One magnitude serves both directions, which keeps no change at the centre: changes of -50
      // and +200 give 200, and the tiles land at -0.25 and 1.
      largest_change_ = std::max(largest_change_, std::abs(change_of(before, now)));
      // Set only for tiles in both profiles, so two profiles with no tile in common get no scale
      // in the legend.
      any_value_ = true;
    }
  }

  void append_change_definitions() {
    append("<defs>\n<linearGradient id=\"{}\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"0\">\n", CHANGE_GRADIENT_ID);
    // An odd count puts a stop right at the centre: i = 16 gives 0.5, and 2 * 0.5 - 1 = 0, no
    // change. The ends map to -1 and 1.
    constexpr int STOPS = 33;
    for (int i = 0; i < STOPS; ++i) {
      const double position = static_cast<double>(i) / (STOPS - 1);
      append("<stop offset=\"{:.4f}\" stop-color=\"{}\"/>\n", position,
             heatmap_viridis::hex(heatmap_diverging::colour_at(2 * position - 1)));
    }
    append("</linearGradient>\n</defs>\n");
  }

  // "+200 cycles (+12.5 %)", "-3 cycles (-0.1 %)", "0 cycles (0.0 %)", "+5 cycles (new)".
  static std::string change_text(std::uint64_t before, std::uint64_t now) {
    // Subtracts the smaller from the larger and writes the sign itself, so the unsigned difference
    // stays exact at any size.
    const std::string cycles = now == before  ? "0"
                               : now > before ? fmt::format("+{}", now - before)
                                              : fmt::format("-{}", before - now);
    // From 1600 to 1800 is 200 * 100 / 1600 = 12.5 percent. A baseline of 0 has no percentage
    // unless nothing changed, which counts as 0.0; otherwise the empty value goes to
    // percent_text().
    const std::optional<double> percent =
        before == 0 ? (now == 0 ? std::optional<double>(0.0) : std::nullopt)
                    : std::optional<double>((static_cast<double>(now) - static_cast<double>(before)) * 100.0 /
                                            static_cast<double>(before));
    return fmt::format("{} cycles ({})", cycles, percent_text(percent));
  }

  void append_change_cells(const CardCycles& base, const CardCycles& card) {
    const auto logical = logical_numbers();
    append("<g id=\"cells\" stroke=\"#ffffff\" stroke-width=\"0.5\">\n");
    for (std::uint32_t physical = 0; physical < T880_TILE_COUNT; ++physical) {
      const TileCycles& before = base.tiles[physical];
      const TileCycles& now = card.tiles[physical];
      const bool both = before.present && now.present;
      // Within -1 to 1 for a tile in both profiles. Other tiles were not counted in
      // `largest_change_` and may fall outside, but their fill is the hatching and this value goes
      // unused.
      const double position = largest_change_ > 0 ? change_of(before, now) / largest_change_ : 0.0;
      const std::string fill = both ? heatmap_viridis::hex(heatmap_diverging::colour_at(position))
                                    : fmt::format("url(#{})", MISSING_PATTERN_ID);
      append_cell_start(physical, logical[physical], fill);
      const std::string_view name = heatmap_kind_name(kind_);
      if (before.present) {
        append("baseline: {} {} cycles\n", before.of(kind_), name);
      } else {
        append("baseline: no entry\n");
      }
      if (now.present) {
        append("this profile: {} {} cycles", now.of(kind_), name);
      } else {
        append("this profile: no entry");
      }
      // Without both sides a missing entry would pass for a drop to, or a rise from, zero cycles.
      if (both) append("\nchange: {}", change_text(before.of(kind_), now.of(kind_)));
      append("</title></rect>\n");
    }
    append("</g>\n");
  }

  void append_change_legend(const CardCycles& base, const CardCycles& card, const HeatmapStats& stats) {
    const int bar_top = LEGEND_TOP_PX + 6;
    constexpr int BAR_HEIGHT = 14;
    std::uint64_t base_total = 0;
    std::uint64_t card_total = 0;
    for (std::uint32_t physical = 0; physical < T880_TILE_COUNT; ++physical) {
      // Summed over the tiles in both profiles, so that an entry missing from one does not show up
      // as a change in the total.
      if (!base.tiles[physical].present || !card.tiles[physical].present) continue;
      base_total += base.tiles[physical].of(kind_);
      card_total += card.tiles[physical].of(kind_);
    }
    append("<g id=\"legend\">\n");
    append(
        "<text x=\"{}\" y=\"{}\" font-size=\"11\">change in {} from the baseline; tiles in both: {} -> {} "
        "cycles, {}</text>\n",
        GRID_LEFT_PX, LEGEND_TOP_PX, kind_caption(kind_), base_total, card_total, change_text(base_total, card_total));
    // With no change to show, a bar would run from zero to zero, so a single swatch in the centre
    // colour stands in for it.
    if (any_value_ && largest_change_ == 0) {
      append(
          "<rect id=\"legend-swatch\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"#444444\" "
          "stroke-width=\"0.5\"/>\n",
          GRID_LEFT_PX, bar_top, CELL_PX, BAR_HEIGHT, heatmap_viridis::hex(heatmap_diverging::colour_at(0)));
      append("<text id=\"legend-value\" x=\"{}\" y=\"{}\">every tile: no change</text>\n", GRID_LEFT_PX + CELL_PX + 6,
             bar_top + 11);
    } else if (any_value_) {
      const auto largest = static_cast<std::uint64_t>(largest_change_);
      append(
          "<rect id=\"legend-scale\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"url(#{})\" "
          "stroke=\"#444444\" stroke-width=\"0.5\"/>\n",
          GRID_LEFT_PX, bar_top, LEGEND_BAR_WIDTH_PX, BAR_HEIGHT, CHANGE_GRADIENT_ID);
      append("<text id=\"legend-min\" x=\"{}\" y=\"{}\">-{} cycles</text>\n", GRID_LEFT_PX, bar_top + BAR_HEIGHT + 13,
             largest);
      append("<text id=\"legend-zero\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">no change</text>\n",
             GRID_LEFT_PX + LEGEND_BAR_WIDTH_PX / 2, bar_top + BAR_HEIGHT + 13);
      append("<text id=\"legend-max\" x=\"{}\" y=\"{}\" text-anchor=\"end\">+{} cycles</text>\n",
             GRID_LEFT_PX + LEGEND_BAR_WIDTH_PX, bar_top + BAR_HEIGHT + 13, largest);
    }
    const int swatch_left = GRID_LEFT_PX + LEGEND_BAR_WIDTH_PX + 40;
    append(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"url(#{})\" stroke=\"#444444\" "
        "stroke-width=\"0.5\"/>\n",
        swatch_left, bar_top, CELL_PX, CELL_PX, MISSING_PATTERN_ID);
    append("<text id=\"legend-missing\" x=\"{}\" y=\"{}\">no entry in one profile or both ({})</text>\n",
           swatch_left + CELL_PX + 6, bar_top + 11, count_of(stats.missing_tiles.size(), "tile", "tiles"));
    append("</g>\n");
  }

  std::uint64_t clock_hz_;
  HeatmapKind kind_;
  std::string title_;
  double largest_change_ = 0;  // of a tile with an entry in both profiles, in cycles
  bool any_value_ = false;     // some tile of the card has an entry
  // Ends of the colour range for write(), in cycles; they mean nothing until `any_value_` is set.
  // write_change() uses `largest_change_` instead.
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
  std::ostream& out_;
  fmt::memory_buffer svg_;
};

}  // namespace

// Compares against the names the drawing prints, so the two cannot drift apart. The match is
// exact: "busy" is accepted, "Busy" is not. A new kind must be added to this list to be parsed.
std::optional<HeatmapKind> parse_heatmap_kind(std::string_view text) {
  for (const HeatmapKind kind : {HeatmapKind::Exchange, HeatmapKind::Compute, HeatmapKind::Synchronization,
                                 HeatmapKind::Idle, HeatmapKind::Busy}) {
    if (text == heatmap_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

std::string_view heatmap_kind_name(HeatmapKind kind) {
  if (kind == HeatmapKind::Busy) return "busy";
  const std::string_view name = step_kind_name(static_cast<ProfileStepKind>(kind));
  return name.empty() ? "unknown" : name;
}

// State of one read. The sink holds none until start(), and the write methods then draw an unread
// card with clock 0.
struct HeatmapSink::Card {
  std::uint64_t clock_hz = 0;
  CardCycles cycles;
  TileCycles tile;  // the tile being read, until its physical number arrives
};

HeatmapSink::HeatmapSink() = default;
HeatmapSink::~HeatmapSink() = default;

// The card is taken here rather than when the sink is made: its memory is
// then part of the read, whose std::bad_alloc the reader reports.
void HeatmapSink::start(const ProfileStart& profile) {
  // A new Card drops whatever an earlier read collected. sample(), end_tile() and finish() use
  // `card_` without a test, so this call must precede them.
  card_ = std::make_unique<Card>();
  card_->clock_hz = profile.clock_hz;
}

void HeatmapSink::sample(const SampleView& sample) {
  const auto kind = static_cast<std::size_t>(sample.step.kind);
  // The reader admits only the four kinds; a hand-built report may hold others.
  if (kind >= card_->tile.by_kind.size()) return;
  // Samples of the same kind add up until end_tile() takes the tile: cycles of 30 and 20 give 50.
  card_->tile.by_kind[kind] += sample_cycles(sample.start_cycle, sample.end_cycle);
}

void HeatmapSink::end_tile(std::uint32_t physical_tile) {
  // Takes the finished tile and leaves zeros for the next, even when the number turns out to be
  // beyond the card.
  const TileCycles tile = std::exchange(card_->tile, TileCycles{});
  if (physical_tile >= T880_TILE_COUNT) {
    card_->cycles.stats.off_card_tiles.push_back(physical_tile);
    return;
  }
  // Entries that repeat a physical tile are summed.
  TileCycles& cycles = card_->cycles.tiles[physical_tile];
  // Set even if the entry had no samples, so such a tile is drawn with 0 cycles, not hatched.
  cycles.present = true;
  for (std::size_t kind = 0; kind < cycles.by_kind.size(); ++kind) {
    cycles.by_kind[kind] += tile.by_kind[kind];
  }
}

void HeatmapSink::finish() {
  HeatmapStats& stats = card_->cycles.stats;
  // unique() drops only neighbours that are equal, so the sort must come first: 1500, 1472, 1500
  // becomes 1472, 1500.
  std::ranges::sort(stats.off_card_tiles);
  stats.off_card_tiles.erase(std::ranges::unique(stats.off_card_tiles).begin(), stats.off_card_tiles.end());
  // Collected in rising order, as combined_stats() needs. Another finish() on the same card would
  // add the numbers a second time.
  for (std::uint32_t physical = 0; physical < T880_TILE_COUNT; ++physical) {
    if (!card_->cycles.tiles[physical].present) stats.missing_tiles.push_back(physical);
  }
}

// Leaves the sink unchanged, so one read can be drawn once per kind.
HeatmapStats HeatmapSink::write_svg(HeatmapKind kind, std::ostream& out) const {
  return HeatmapWriter(card_ ? card_->clock_hz : 0, kind, out).write(card_ ? card_->cycles : unread_card());
}

// The change runs from `base` to this sink, and the clock in the title is this sink's.
HeatmapStats HeatmapSink::write_change_svg(const HeatmapSink& base, HeatmapKind kind, std::ostream& out) const {
  return HeatmapWriter(card_ ? card_->clock_hz : 0, kind, out)
      .write_change(base.card_ ? base.card_->cycles : unread_card(), card_ ? card_->cycles : unread_card());
}

// Replays a finished report into a sink, so repeated tiles and numbers beyond the card are treated
// as in a streamed read.
HeatmapStats write_heatmap_svg(const ProfileReport& report, HeatmapKind kind, std::ostream& out) {
  HeatmapSink sink;
  replay_report(report, sink);
  return sink.write_svg(kind, out);
}

}  // namespace zelk_package
