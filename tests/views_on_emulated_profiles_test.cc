// The profile views on what the emulated card's GEMM runner really writes:
// 1472 busy tracks with cycle values no hand-made fixture picks.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "emulated_gemm_profile.h"
#include "trace_tracks.h"
#include "views_from_file.h"
#include "zelk/package/profile_comparison.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"
#include "zelk/testing/memory_input_stream.h"

namespace {

using zelk_package::ProfileReport;
using zelk_package::TraceTimeBase;
using zelk_package::testing::BoundaryCounts;
using zelk_package::testing::emulated_gemm_profile_bytes;
using zelk_package::testing::expect_tracks_meet_exactly;
using zelk_package::testing::expect_views_from_file_match_report;
using zelk_package::testing::ExportedTrace;
using zelk_package::testing::TIME_BASES;

ProfileReport read_report(const std::vector<std::byte>& bytes) {
  auto report = ProfileReport::read(std::make_unique<zelk_testing::MemoryInputStream>(bytes));
  if (!report) throw std::runtime_error(report.error().diagnostic());
  return std::move(*report);
}

TEST(ViewsOnEmulatedProfiles, BackToBackSamplesMeetExactlyWhenReadAsDoubles) {
  // N = 296 is the product whose times once overlapped on every track.
  for (const int dimension : {128, 296}) {
    const ProfileReport report = read_report(emulated_gemm_profile_bytes(dimension));
    for (const TraceTimeBase base : TIME_BASES) {
      SCOPED_TRACE(testing::Message() << "emulated GEMM, N = " << dimension
                                      << (base == TraceTimeBase::Real ? ", real time" : ", cycles"));
      const BoundaryCounts counts = expect_tracks_meet_exactly(ExportedTrace(report, {.time_base = base}));
      EXPECT_EQ(counts.tracks, 1472u);
      EXPECT_EQ(counts.back_to_back, 5888u);
      // Every tile's first sample starts at cycle 0, which must not lie at
      // time 0: the Performance panel leaves that out of its range.
      EXPECT_GT(counts.earliest_start, 0);
      if (base == TraceTimeBase::Cycles) {
        // A viewer zooms to 1 ms at best: the shortest sample must be a good part of it.
        EXPECT_GE(counts.shortest_sample, 100);
      } else {
        EXPECT_LT(counts.shortest_sample, 1) << "the real axis was meant to be kept as it was";
      }
    }
  }
}

TEST(ViewsOnEmulatedProfiles, ReadFromTheFileGiveWhatTheReportGives) {
  expect_views_from_file_match_report(emulated_gemm_profile_bytes(128));
}

zelk_package::ProfileTotals totals_of(const std::vector<std::byte>& bytes) {
  zelk_package::ProfileTotalsSink sink;
  auto read = zelk_package::read_profile_into(std::make_unique<zelk_testing::MemoryInputStream>(bytes), sink);
  if (!read) throw std::runtime_error(read.error().diagnostic());
  return sink.take();
}

TEST(ViewsOnEmulatedProfiles, ALargerProductExceedsTheCycleBudgetOfTheSmallerOne) {
  using zelk_package::compare_profiles;
  const zelk_package::ProfileTotals n128 = totals_of(emulated_gemm_profile_bytes(128));
  const zelk_package::ProfileTotals n136 = totals_of(emulated_gemm_profile_bytes(136));

  // The card is exact: the same product twice is the same profile.
  const auto same = compare_profiles(n128, totals_of(emulated_gemm_profile_bytes(128)), 0, 10);
  EXPECT_TRUE(same.within_budget());
  EXPECT_TRUE(same.top_tiles.empty());

  const auto larger = compare_profiles(n128, n136, 1, 10);
  EXPECT_EQ(zelk_package::cycle_budget_failure(larger, "gemm-128.capnp"),
            "cycle budget exceeded: exchange 24286368 cycles vs 19219488 in the baseline (+26.4 %, limit 1 %); "
            "compute 5035536 cycles vs 4198400 in the baseline (+19.9 %, limit 1 %); idle 118137168 cycles vs "
            "109344736 in the baseline (+8.0 %, limit 1 %); baseline: gemm-128.capnp");
  EXPECT_FALSE(larger.clock_differs());
  EXPECT_FALSE(larger.tile_count_differs());
  ASSERT_EQ(larger.top_tiles.size(), 10u);
  EXPECT_GT(larger.top_tiles[0].busy_change(), 0);

  const auto smaller = compare_profiles(n136, n128, 1, 10);
  EXPECT_TRUE(smaller.within_budget());
}

}  // namespace
