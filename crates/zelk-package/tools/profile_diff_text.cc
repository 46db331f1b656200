/*
 * Turns a finished ProfileComparison into the output of a diff, as lines of text or as one JSON
 * document. Both forms append to a single string from top to bottom: clock and tile counts, step
 * kinds, the most changed tiles, the tiles found on one side, then the verdict. Regressions and
 * the choice of tiles arrive decided in the comparison; signed changes, per-tile percentages and
 * card positions are worked out here. Both forms ask cycle_budget_failure() for the verdict, so
 * they word a failure alike.
 */
#include "profile_diff_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelk/exchange/topology.h"
#include "zelk/package/step_kind_names.h"
#include "zelk/text/json_string.h"
#include "zelk/text/quoted.h"

namespace zelk_package {
namespace {

// "+N", "-N" or "0": the change from `base` to `now`, exact for any counts.
std::string change_text(std::uint64_t base, std::uint64_t now) {
  if (now == base) return "0";
  // The smaller count is taken from the larger and the sign written by hand, because an unsigned
  // `now - base` would wrap on a decrease: 5 to 3 gives "-2".
  return now > base ? fmt::format("+{}", now - base) : fmt::format("-{}", base - now);
}

// The same as a JSON number: no "+".
std::string json_change(std::uint64_t base, std::uint64_t now) {
  const std::string text = change_text(base, now);
  // JSON allows a leading minus but no leading plus. The text holds at least "0", so text[0]
  // exists.
  return text[0] == '+' ? text.substr(1) : text;
}

// The change in percent of `base`, or nothing when `base` is 0 and `now` is not, since no
// percentage describes growth from zero; 0 to 0 is 0 %. Both counts become doubles before the
// subtraction so that a decrease comes out negative: 200 to 150 gives -25.
std::optional<double> percent_of(std::uint64_t base, std::uint64_t now) {
  if (base == 0) return now == 0 ? std::optional<double>(0.0) : std::nullopt;
  return (static_cast<double>(now) - static_cast<double>(base)) * 100.0 / static_cast<double>(base);
}

// Tiles are numbered row by row, so the quotient is the row and the remainder the column: tile
// T880_COLUMNS is row 1, column 0. A profile may hold numbers beyond the card, which have no
// position.
std::string where(std::uint32_t physical) {
  if (physical >= zelk_exchange::T880_TILE_COUNT) return "not on the T880 card";
  return fmt::format("row {}, column {}", physical / zelk_exchange::T880_COLUMNS,
                     physical % zelk_exchange::T880_COLUMNS);
}

// The total comes first and is exact even when the list is cut: 23 tiles give "23 (", the first 20
// numbers, then " and 3 more)".
std::string tile_list(const std::vector<std::uint32_t>& tiles) {
  if (tiles.empty()) return "none";
  constexpr std::size_t SHOWN = 20;
  std::string text = fmt::format("{} (", tiles.size());
  for (std::size_t i = 0; i < tiles.size() && i < SHOWN; ++i) {
    text += fmt::format("{}{}", i == 0 ? "" : ", ", tiles[i]);
  }
  if (tiles.size() > SHOWN) text += fmt::format(" and {} more", tiles.size() - SHOWN);
  return text + ")";
}

// The failure's own words when there is one, otherwise the limit that was kept.
std::string verdict(const ProfileComparison& comparison, const std::string& base_file) {
  if (const auto failure = cycle_budget_failure(comparison, base_file)) return *failure;
  return fmt::format("within the cycle budget (limit {} %)", comparison.max_increase_percent);
}

void append_json_number_or_null(std::string& out, const std::optional<double>& value) {
  // JSON has no number for a missing percentage, so it becomes a bare null.
  out += value ? fmt::format("{:.3f}", *value) : "null";
}

// json_string() supplies the quotes as well as the escapes, so callers add none around the value.
void append_json_string(std::string& out, std::string_view text) { out += zelk_text::json_string(text); }

void append_json_summary(std::string& out, const ProfileSummary& summary, std::string_view file) {
  out += "{\"file\": ";
  append_json_string(out, file);
  // In these format strings "}}" is a literal brace, so "{}}}" is a value followed by the object's
  // end.
  out += fmt::format(", \"clock_hz\": {}, \"tiles\": {}, \"samples\": {}}}", summary.clock_hz, summary.tiles,
                     summary.samples);
}

void append_json_tile_cycles(std::string& out, const TileKindCycles& tile) {
  out += "{";
  for (const ProfileStepKind kind : PROFILE_STEP_KINDS) {
    // A comma can follow every kind unconditionally because "busy" closes the object.
    out += fmt::format("\"{}\": {}, ", step_kind_name(kind), tile.cycles[static_cast<std::size_t>(kind)]);
  }
  out += fmt::format("\"busy\": {}}}", tile.busy());
}

std::string json_tiles(const std::vector<std::uint32_t>& tiles) {
  std::string text = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) text += fmt::format("{}{}", i == 0 ? "" : ", ", tiles[i]);
  return text + "]";
}

}  // namespace

// The last parameter has no name because the text does not mention the new file; the baseline's
// name goes only into the verdict.
std::string diff_text(const ProfileComparison& comparison, const std::string& base_file, const std::string&) {
  const ProfileSummary& base = comparison.baseline;
  const ProfileSummary& now = comparison.profile;
  std::string out;
  if (comparison.clock_differs()) {
    out += fmt::format("clock: {} Hz in the baseline, {} Hz in the profile (cycles are compared as cycles)\n",
                       base.clock_hz, now.clock_hz);
  } else {
    out += fmt::format("clock: {} Hz in both\n", now.clock_hz);
  }
  if (comparison.tile_count_differs()) {
    out += fmt::format("tiles: {} in the baseline, {} in the profile\n", base.tiles, now.tiles);
  } else {
    out += fmt::format("tiles: {} in both\n", now.tiles);
  }
  for (const KindChange& change : comparison.kinds) {
    out += fmt::format("{}: {} -> {} samples, {} -> {} cycles, {} ({})", step_kind_name(change.kind),
                       change.baseline.samples, change.profile.samples, change.baseline.cycles, change.profile.cycles,
                       change_text(change.baseline.cycles, change.profile.cycles), percent_text(change.percent()));
    // One side with wrapped samples is enough to show both counts, so a change from or to 0 is
    // visible.
    if (change.baseline.wrapped != 0 || change.profile.wrapped != 0) {
      out += fmt::format(", wrapped samples {} -> {}", change.baseline.wrapped, change.profile.wrapped);
    }
    out += change.regression ? ", over the limit\n" : "\n";
  }
  out += "tiles whose busy cycles changed most:";
  // With no tiles to list, "none" ends the heading's own line and the loop below adds nothing.
  out += comparison.top_tiles.empty() ? " none\n" : "\n";
  for (const TileChange& tile : comparison.top_tiles) {
    out +=
        fmt::format("  tile {} ({}): {} -> {} busy cycles, {} ({});", tile.physical_tile, where(tile.physical_tile),
                    tile.baseline.busy(), tile.profile.busy(), change_text(tile.baseline.busy(), tile.profile.busy()),
                    percent_text(percent_of(tile.baseline.busy(), tile.profile.busy())));
    for (const ProfileStepKind kind : PROFILE_STEP_KINDS) {
      const auto k = static_cast<std::size_t>(kind);
      // The kinds follow the semicolon written above, so the first one takes no comma. These are
      // changes in cycles without percentages, and unlike the busy total they include each kind in
      // PROFILE_STEP_KINDS.
      out += fmt::format("{} {} {}", kind == PROFILE_STEP_KINDS[0] ? "" : ",", step_kind_name(kind),
                         change_text(tile.baseline.cycles[k], tile.profile.cycles[k]));
    }
    out += "\n";
  }
  out += fmt::format("tiles only in the baseline: {}\n", tile_list(comparison.baseline_only_tiles));
  out += fmt::format("tiles only in the profile: {}\n", tile_list(comparison.profile_only_tiles));
  // The verdict stays the last line, where run_diff() promises the kinds that failed.
  out += verdict(comparison, base_file) + "\n";
  return out;
}

// Builds the document by hand, so each piece must leave the commas and braces right for the next.
// Line feeds fall only between members and array entries, which keeps each kind and each tile on
// one line.
std::string diff_json(const ProfileComparison& comparison, const std::string& base_file, const std::string& new_file) {
  std::string out = "{\"baseline\": ";
  append_json_summary(out, comparison.baseline, base_file);
  out += ",\n\"profile\": ";
  append_json_summary(out, comparison.profile, new_file);
  out +=
      fmt::format(",\n\"clock_differs\": {}, \"tile_count_differs\": {}, \"max_increase_percent\": {},\n\"kinds\": [",
                  comparison.clock_differs(), comparison.tile_count_differs(), comparison.max_increase_percent);
  for (const KindChange& change : comparison.kinds) {
    // The comma is left out for the first kind of PROFILE_STEP_KINDS rather than for index 0, so
    // comparison.kinds must start with that kind and hold it once for the array to be valid JSON.
    out += fmt::format(
        "{}\n{{\"kind\": \"{}\", \"baseline\": {{\"samples\": {}, \"cycles\": {}, \"wrapped\": {}}}, "
        "\"profile\": {{\"samples\": {}, \"cycles\": {}, \"wrapped\": {}}}, \"change_cycles\": {}, "
        "\"change_percent\": ",
        change.kind == PROFILE_STEP_KINDS[0] ? "" : ",", step_kind_name(change.kind), change.baseline.samples,
        change.baseline.cycles, change.baseline.wrapped, change.profile.samples, change.profile.cycles,
        change.profile.wrapped, json_change(change.baseline.cycles, change.profile.cycles));
    append_json_number_or_null(out, change.percent());
    out += fmt::format(", \"regression\": {}}}", change.regression);
  }
  out += "],\n\"top_tiles\": [";
  for (std::size_t i = 0; i < comparison.top_tiles.size(); ++i) {
    const TileChange& tile = comparison.top_tiles[i];
    // Off the card, row and column are null rather than the results of a division that would name
    // no real place. Both cases are passed as strings so that one placeholder can take digits or
    // null, unquoted.
    const bool on_card = tile.physical_tile < zelk_exchange::T880_TILE_COUNT;
    out += fmt::format("{}\n{{\"physical_tile\": {}, \"row\": {}, \"column\": {}, \"baseline\": ", i == 0 ? "" : ",",
                       tile.physical_tile,
                       on_card ? std::to_string(tile.physical_tile / zelk_exchange::T880_COLUMNS) : "null",
                       on_card ? std::to_string(tile.physical_tile % zelk_exchange::T880_COLUMNS) : "null");
    append_json_tile_cycles(out, tile.baseline);
    out += ", \"profile\": ";
    append_json_tile_cycles(out, tile.profile);
    out += fmt::format(", \"change_busy_cycles\": {}, \"change_busy_percent\": ",
                       json_change(tile.baseline.busy(), tile.profile.busy()));
    // A tile that was not busy in the baseline but is now gets null here, while change_busy_cycles
    // still gives its growth.
    append_json_number_or_null(out, percent_of(tile.baseline.busy(), tile.profile.busy()));
    out += "}";
  }
  // Unlike tile_list(), json_tiles() writes the complete lists, as a program reading them cannot
  // use "and 3 more". The booleans are formatted as true and false, which JSON takes as they are.
  out += fmt::format(
      "],\n\"baseline_only_tiles\": {},\n\"profile_only_tiles\": {},\n\"tiles_differ\": {}, \"within_budget\": {}, "
      "\"message\": ",
      json_tiles(comparison.baseline_only_tiles), json_tiles(comparison.profile_only_tiles), comparison.tiles_differ(),
      comparison.within_budget());
  const auto failure = cycle_budget_failure(comparison, base_file);
  // The message can quote the baseline's file name, so it is escaped like any other string.
  out += failure ? zelk_text::json_string(*failure) : "null";
  out += "}\n";
  return out;
}

}  // namespace zelk_package
