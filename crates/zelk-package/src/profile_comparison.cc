/*
 * Sums a profile's cycles by tile and step kind, compares two such totals, and words the result as
 * a budget failure. ProfileTotalsSink is fed start(), then start_tile(), sample() and end_tile()
 * for each tile, then finish(), which sorts the tiles and merges repeats. compare_profiles() needs
 * that order to pair the tiles in one pass. check_cycle_budget() chains the steps: it reads the
 * baseline, compares, and gives a message, or nullopt when the profile is within budget.
 */
#include "zelk/package/profile_comparison.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "report_budget.h"
#include "zelk/package/error_text.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/sample_cycles.h"
#include "zelk/text/quoted.h"

namespace zelk_package {
namespace {

// Leaves physical_tile of the left side as it is.
TileKindCycles& operator+=(TileKindCycles& sum, const TileKindCycles& more) {
  for (std::size_t kind = 0; kind < sum.cycles.size(); ++kind) sum.cycles[kind] += more.cycles[kind];
  return sum;
}

// At a limit of 5 %, 200 cycles may grow to 210 (1000 > 1000 is false) but not to 211 (1100 >
// 1000).
bool grew_beyond(std::uint64_t baseline, std::uint64_t profile, double max_increase_percent) {
  if (profile <= baseline) return false;
  // No percentage can be taken of zero, so growth from it breaks the limit whatever the limit is.
  if (baseline == 0) return true;
  // Exact for the counts a profile holds: long double has 64 bits of mantissa.
  return (static_cast<long double>(profile) - static_cast<long double>(baseline)) * 100.0L >
         static_cast<long double>(baseline) * static_cast<long double>(max_increase_percent);
}

std::string shown_path(const std::filesystem::path& path) { return zelk_text::shown(path.native()); }

std::string tiles_text(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "tile" : "tiles"); }

// "2 tiles vs 1472 in the baseline, 1470 tiles only in the baseline (2, 3, ...
// and 1460 more)": what of the tiles fails the gate, either part alone when
// the other holds.
std::string tiles_part(const ProfileComparison& comparison) {
  std::vector<std::string> parts;
  if (comparison.tile_count_differs()) {
    parts.push_back(
        fmt::format("{} vs {} in the baseline", tiles_text(comparison.profile.tiles), comparison.baseline.tiles));
  }
  const std::vector<std::uint32_t>& lost = comparison.baseline_only_tiles;
  if (!lost.empty()) {
    constexpr std::size_t NAMED = 10;
    std::string named;
    for (std::size_t i = 0; i < lost.size() && i < NAMED; ++i) {
      named += fmt::format("{}{}", i == 0 ? "" : ", ", lost[i]);
    }
    // Twelve lost tiles give ten numbers and "and 2 more".
    if (lost.size() > NAMED) named += fmt::format(" and {} more", lost.size() - NAMED);
    parts.push_back(fmt::format("{} only in the baseline ({})", tiles_text(lost.size()), named));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// Leaves out the remaining step kind, so a change in that kind alone does not bring a tile into
// top_tiles.
std::uint64_t TileKindCycles::busy() const {
  return cycles[static_cast<std::size_t>(ProfileStepKind::Exchange)] +
         cycles[static_cast<std::size_t>(ProfileStepKind::Compute)] +
         cycles[static_cast<std::size_t>(ProfileStepKind::Synchronization)];
}

void ProfileTotalsSink::start(const ProfileStart& profile) {
  summary_.start(profile);
  const std::uint64_t bytes = std::uint64_t{profile.tiles.size()} * sizeof(TileKindCycles);
  // Checked before the reserve below, so a tile count too large for the memory left fails here as
  // an allocation failure would.
  if (bytes > memory_headroom().bytes) {
    throw std::bad_alloc();
  }
  totals_.tiles.reserve(profile.tiles.size());
}

void ProfileTotalsSink::start_tile(std::size_t, std::size_t) { tile_ = TileKindCycles{}; }

void ProfileTotalsSink::sample(const SampleView& sample) {
  // The summary gets the sample whatever its kind; the bounds test below guards just the tile's
  // own sums.
  summary_.sample(sample);
  const auto kind = static_cast<std::size_t>(sample.step.kind);
  // The reader admits only the four kinds; a hand-built report may hold others.
  if (kind < tile_.cycles.size()) tile_.cycles[kind] += sample_cycles(sample.start_cycle, sample.end_cycle);
}

void ProfileTotalsSink::end_tile(std::uint32_t physical_tile) {
  tile_.physical_tile = physical_tile;
  totals_.tiles.push_back(tile_);
}

void ProfileTotalsSink::finish() {
  totals_.summary = summary_.summary();
  std::vector<TileKindCycles>& tiles = totals_.tiles;
  // Brings equal physical numbers next to each other, as the merging loop below and
  // compare_profiles() need.
  std::ranges::stable_sort(tiles, {}, &TileKindCycles::physical_tile);
  // Entries that repeat a physical number are summed into the first.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (kept > 0 && tiles[kept - 1].physical_tile == tiles[i].physical_tile) {
      tiles[kept - 1] += tiles[i];
    } else {
      // Tiles 3, 5, 5, 7 become 3, 5, 7 with both fives summed. `kept` never passes `i`, so no
      // entry is overwritten before it is read.
      tiles[kept++] = tiles[i];
    }
  }
  tiles.resize(kept);
}

ProfileTotals profile_totals(const ProfileReport& report) {
  ProfileTotalsSink sink;
  replay_report(report, sink);
  return sink.take();
}

// Converts before subtracting, so a drop comes out negative instead of wrapping around as
// unsigned.
double KindChange::change() const { return static_cast<double>(profile.cycles) - static_cast<double>(baseline.cycles); }

std::optional<double> KindChange::percent() const {
  if (baseline.cycles == 0) {
    // From 0 to 0 is no change; from 0 to more has no percentage, which percent_text() shows as
    // "new".
    return profile.cycles == 0 ? std::optional<double>(0.0) : std::nullopt;
  }
  return change() * 100.0 / static_cast<double>(baseline.cycles);
}

double TileChange::busy_change() const {
  return static_cast<double>(profile.busy()) - static_cast<double>(baseline.busy());
}

// Equal counts are not enough: tiles 1, 2 against 1, 3 count the same, but tile 2 is lost.
bool ProfileComparison::tiles_differ() const { return !baseline_only_tiles.empty() || tile_count_differs(); }

bool ProfileComparison::within_budget() const {
  return std::ranges::none_of(kinds, &KindChange::regression) && !tiles_differ();
}

ProfileComparison compare_profiles(const ProfileTotals& baseline, const ProfileTotals& profile,
                                   double max_increase_percent, std::size_t top_tiles) {
  ProfileComparison comparison;
  comparison.baseline = baseline.summary;
  comparison.profile = profile.summary;
  comparison.max_increase_percent = max_increase_percent;
  for (const ProfileStepKind kind : PROFILE_STEP_KINDS) {
    const auto k = static_cast<std::size_t>(kind);
    KindChange& change = comparison.kinds[k];
    change.kind = kind;
    change.baseline = baseline.summary.by_kind[k];
    change.profile = profile.summary.by_kind[k];
    change.regression = grew_beyond(change.baseline.cycles, change.profile.cycles, max_increase_percent);
  }

  // Both tile lists are ascending: one merge pass pairs them.
  std::vector<TileChange> changed;
  auto b = baseline.tiles.begin();
  auto p = profile.tiles.begin();
  while (b != baseline.tiles.end() || p != profile.tiles.end()) {
    // The end tests come before the dereferences, since either list may run out first. Baseline 1,
    // 2, 4 against profile 1, 4, 5 pairs 1 and 4, and puts 2 in the baseline's list and 5 in the
    // profile's.
    if (p == profile.tiles.end() || (b != baseline.tiles.end() && b->physical_tile < p->physical_tile)) {
      comparison.baseline_only_tiles.push_back((b++)->physical_tile);
    } else if (b == baseline.tiles.end() || p->physical_tile < b->physical_tile) {
      comparison.profile_only_tiles.push_back((p++)->physical_tile);
    } else {
      // Braces evaluate from left to right, so the number is read before `p` moves on.
      const TileChange tile{p->physical_tile, *b++, *p++};
      // A tile whose busy kinds shift by amounts that cancel out is left out as unchanged.
      if (tile.busy_change() != 0) changed.push_back(tile);
    }
  }
  const auto larger_change = [](const TileChange& x, const TileChange& y) {
    const double dx = std::abs(x.busy_change());
    const double dy = std::abs(y.busy_change());
    // Ties go to the lower tile number, which keeps the list the same from run to run.
    return dx != dy ? dx > dy : x.physical_tile < y.physical_tile;
  };
  const std::size_t shown = std::min(top_tiles, changed.size());
  // Orders just the entries that are kept; with top_tiles 0 nothing is sorted and the list ends up
  // empty.
  std::ranges::partial_sort(changed, changed.begin() + static_cast<std::ptrdiff_t>(shown), larger_change);
  changed.resize(shown);
  comparison.top_tiles = std::move(changed);
  return comparison;
}

std::string percent_text(const std::optional<double>& percent) {
  if (!percent) return "new";
  const std::string rounded = fmt::format("{:.1f}", std::abs(*percent));
  // Tested after rounding, so that -0.04 gives "0.0 %" without a sign, while -0.06 gives "-0.1 %".
  if (rounded == "0.0") return "0.0 %";
  return fmt::format("{}{} %", *percent > 0 ? "+" : "-", rounded);
}

std::optional<std::string> cycle_budget_failure(const ProfileComparison& comparison,
                                                const std::filesystem::path& baseline_path) {
  if (comparison.within_budget()) return std::nullopt;
  std::vector<std::string> parts;
  for (const KindChange& change : comparison.kinds) {
    if (!change.regression) continue;
    parts.push_back(fmt::format("{} {} cycles vs {} in the baseline ({}, limit {} %)", step_kind_name(change.kind),
                                change.profile.cycles, change.baseline.cycles, percent_text(change.percent()),
                                comparison.max_increase_percent));
  }
  // Taken before the tiles part is added, so the heading speaks of the budget only when a step
  // kind grew too much.
  const bool grew = !parts.empty();
  if (comparison.tiles_differ()) parts.push_back(tiles_part(comparison));
  std::string message = grew ? "cycle budget exceeded: " : "tiles differ from the baseline: ";
  // Every part ends in "; " because the baseline's path always follows.
  for (const std::string& part : parts) message += part + "; ";
  message += "baseline: " + shown_path(baseline_path);
  return message;
}

std::string BaselineError::message() const {
  const std::string why = std::visit([](const auto& error) { return error_text(error); }, cause_);
  return fmt::format("baseline {}: {}", shown_path(path_), why);
}

Fault BaselineError::fault() const {
  return std::visit([](const auto& error) { return error.fault(); }, cause_);
}

// Failures to open and to read both become a BaselineError that carries the path, so the message
// names the baseline.
std::expected<ProfileTotals, BaselineError> read_profile_totals(const std::filesystem::path& path) {
  auto stream = open_profile_file(path);
  if (!stream) {
    return std::unexpected(BaselineError(path, stream.error()));
  }
  ProfileTotalsSink sink;
  if (auto read = read_profile_into(std::move(*stream), sink); !read) {
    return std::unexpected(BaselineError(path, std::move(read.error())));
  }
  return sink.take();
}

std::expected<std::optional<std::string>, BaselineError> check_cycle_budget(const ProfileTotals& profile,
                                                                            const std::filesystem::path& baseline_path,
                                                                            double max_increase_percent) {
  const auto baseline = read_profile_totals(baseline_path);
  if (!baseline) {
    return std::unexpected(baseline.error());
  }
  // Asks for no top tiles, as the failure message does not list them.
  return cycle_budget_failure(compare_profiles(*baseline, profile, max_increase_percent, 0), baseline_path);
}

}  // namespace zelk_package
