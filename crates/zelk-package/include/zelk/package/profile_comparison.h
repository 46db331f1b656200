// Two profiles side by side, and the cycle budget that gates a profile on a
// baseline: what `zelk-profile diff` prints and what the GEMM scenario checks.
//
// Both profiles are read through a sink, one after the other, keeping per
// step kind the samples and cycles, and per physical tile its cycles of each
// kind (profile_summary.h, sample_cycles.h for a wrapped sample): no report is
// built, so comparing two files holds the larger message and a few dozen
// bytes per tile.
//
// The gate is per step kind, on total cycles: a kind whose cycles grew by more
// than the limit (in percent of the baseline's) is a regression; a kind that
// got faster is not. A kind the baseline has no cycles of and the profile has
// is a regression whatever the limit. Tiles only in the baseline, or a
// different tile count, fail the gate too, whatever the cycles: a profile
// that lost tiles has fewer cycles to count. Cycles are compared as cycles,
// even when the clocks differ (the comparison says that they do).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/profile_summary.h"
#include "zelk/package/step_kind_names.h"

namespace zelk_package {

// The limit of `zelk-profile diff --max-increase` and of the GEMM scenario's
// baseline, in percent: the emulated card is exact, a real one close to it.
inline constexpr double DEFAULT_MAX_INCREASE_PERCENT = 1.0;

// One physical tile's cycles of each kind.
struct TileKindCycles {
  std::uint32_t physical_tile = 0;
  std::array<std::uint64_t, PROFILE_STEP_KINDS.size()> cycles{};  // indexed by ProfileStepKind

  // Exchange + compute + synchronization: every kind but idle.
  std::uint64_t busy() const;

  friend bool operator==(const TileKindCycles&, const TileKindCycles&) = default;
};

struct ProfileTotals {
  ProfileSummary summary;  // clock, tile entries, samples and per-kind totals
  // Every physical tile with an entry, ascending; entries that repeat a
  // physical number are summed.
  std::vector<TileKindCycles> tiles;
};

// Keeps a profile's totals while it is read. What it keeps grows with the
// tile count only (40 bytes per tile entry, less than the entry takes in the
// message); it checks that much against the memory the process may still
// take before it takes it (std::bad_alloc, which the reader reports as Capnp
// kind Overloaded).
class ProfileTotalsSink final : public ProfileSink {
 public:
  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& sample) override;
  void end_tile(std::uint32_t physical_tile) override;
  void finish() override;

  // Once the read has finished.
  const ProfileTotals& totals() const { return totals_; }
  ProfileTotals take() { return std::move(totals_); }

 private:
  SummarySink summary_;
  ProfileTotals totals_;
  TileKindCycles tile_;  // the tile being read
};

// The totals of a report already read.
ProfileTotals profile_totals(const ProfileReport& report);

struct KindChange {
  ProfileStepKind kind = ProfileStepKind::Exchange;
  StepKindTotals baseline;
  StepKindTotals profile;
  bool regression = false;  // grew beyond the limit

  // profile.cycles - baseline.cycles, as far as a double holds it.
  double change() const;
  // The change in percent of the baseline's cycles; nothing when the baseline
  // has none and the profile has some.
  std::optional<double> percent() const;
};

struct TileChange {
  std::uint32_t physical_tile = 0;
  TileKindCycles baseline;
  TileKindCycles profile;

  double busy_change() const;
};

struct ProfileComparison {
  ProfileSummary baseline;  // for the clock and the counts
  ProfileSummary profile;
  double max_increase_percent = DEFAULT_MAX_INCREASE_PERCENT;
  std::array<KindChange, PROFILE_STEP_KINDS.size()> kinds{};  // indexed by ProfileStepKind
  // The tiles of both profiles whose busy cycles changed most, by the size of
  // the change (ties by physical number), at most the number asked for.
  std::vector<TileChange> top_tiles;
  // Physical numbers with an entry in one profile only, ascending.
  std::vector<std::uint32_t> baseline_only_tiles;
  std::vector<std::uint32_t> profile_only_tiles;

  bool clock_differs() const { return baseline.clock_hz != profile.clock_hz; }
  bool tile_count_differs() const { return baseline.tiles != profile.tiles; }
  // Tiles only in the baseline, or a different tile count: a profile that
  // lost tiles would otherwise pass on the cycles of the tiles it kept.
  bool tiles_differ() const;
  // No kind grew beyond the limit and the tiles do not differ.
  bool within_budget() const;
};

// `profile` against `baseline` under `max_increase_percent` (0 or more),
// naming at most `top_tiles` tiles.
ProfileComparison compare_profiles(const ProfileTotals& baseline, const ProfileTotals& profile,
                                   double max_increase_percent, std::size_t top_tiles);

// "+21.4 %", "-3.0 %", "0.0 %", or "new" for a change from nothing.
std::string percent_text(const std::optional<double>& percent);

// The message of a comparison not within its budget, naming each kind that
// grew beyond the limit (in wire order, joined by "; "), then how the tiles
// differ, and the baseline's path after them; nothing when it is within:
//   cycle budget exceeded: compute 4198400 cycles vs 3459600 in the baseline
//   (+21.4 %, limit 1 %); exchange 19219488 cycles vs 17042048 in the baseline
//   (+12.8 %, limit 1 %); baseline: /lab/gemm-base.capnp
// (one line). A kind new in the profile reads "(new, limit 1 %)". When the
// tiles differ, their part names the tile count and the tiles only in the
// baseline (the first ten, and how many more), each when it differs; with no
// kind grown, the message starts with what failed:
//   tiles differ from the baseline: 2 tiles vs 1472 in the baseline, 1470
//   tiles only in the baseline (2, 3, 4, 5, 6, 7, 8, 9, 10, 11 and 1460 more);
//   baseline: /lab/gemm-base.capnp
// The path is shown as zelk_text::shown() shows outside text.
std::optional<std::string> cycle_budget_failure(const ProfileComparison& comparison,
                                                const std::filesystem::path& baseline_path);

// A baseline that could not be read: its path and why.
class BaselineError {
 public:
  BaselineError(std::filesystem::path path, std::variant<OpenError, PackageError> cause)
      : path_(std::move(path)), cause_(std::move(cause)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::variant<OpenError, PackageError>& cause() const { return cause_; }

  // "baseline PATH: <what>: <detail>", in the words of error_text.h:
  //   baseline /lab/base.capnp: cannot read: No such file or directory (os error 2)
  std::string message() const;
  // Whose fault, as OpenError::fault() and PackageError::fault() tell it.
  Fault fault() const;

 private:
  std::filesystem::path path_;
  std::variant<OpenError, PackageError> cause_;
};

// Reads the profile at `path` (opened as open_profile_file opens it) into its totals.
std::expected<ProfileTotals, BaselineError> read_profile_totals(const std::filesystem::path& path);

// The GEMM scenario's gate: `profile` (the totals of the profile just read)
// against the baseline file at `baseline_path` under `max_increase_percent`.
// Nothing when the profile is within budget; the failure message of
// cycle_budget_failure() when a kind grew beyond it or the tiles differ from
// the baseline's; a BaselineError when the baseline cannot be read. Never
// throws.
std::expected<std::optional<std::string>, BaselineError> check_cycle_budget(const ProfileTotals& profile,
                                                                            const std::filesystem::path& baseline_path,
                                                                            double max_increase_percent);

}  // namespace zelk_package
