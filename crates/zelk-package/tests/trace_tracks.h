// A written Chrome trace read back, and its tracks checked the way viewers
// read them: for the trace tests here and for the checks on real profiles of
// the emulated card.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/package/profile_report.h"
#include "zelk/package/trace_export.h"
#include "zelk/testing/strict_json.h"

namespace zelk_package::testing {

// Exports a report and reads the result back; a trace that is not valid JSON
// is a test failure.
struct ExportedTrace {
  std::string text;
  TraceExportStats stats;
  zelk_testing::Json json;

  explicit ExportedTrace(const ProfileReport& report, const TraceOptions& options = {});

  // The events of phase `phase` ("X", "M", ...), in file order.
  std::vector<const zelk_testing::Json*> events(std::string_view phase) const;
  // The metadata events named `name`.
  std::vector<const zelk_testing::Json*> metadata(std::string_view name) const;
  // The one complete event; throws std::runtime_error unless there is one.
  const zelk_testing::Json& only_sample_event() const;
};

struct BoundaryCounts {
  std::size_t tracks = 0;
  std::size_t back_to_back = 0;  // pairs where a sample starts on the previous one's end cycle
  // The earliest start: above 0, or the Performance panel leaves the samples
  // that start there out of its range.
  double earliest_start = 0;
  // The shortest duration of a sample that ends after it starts.
  double shortest_sample = 0;
};

// Both time bases, for the checks that must hold in each.
inline constexpr TraceTimeBase TIME_BASES[] = {TraceTimeBase::Cycles, TraceTimeBase::Real};

// For every track, in file order, with ts and dur read as doubles and a
// sample's end as their sum: starts never decrease, no sample ends after the
// next one starts, and samples that follow each other in cycles meet exactly.
// Checked twice: as written, and with the track's first start moved to 0,
// which is what some viewers do before they add. Failures are test failures;
// returns what it counted and found.
BoundaryCounts expect_tracks_meet_exactly(const ExportedTrace& trace);

}  // namespace zelk_package::testing
