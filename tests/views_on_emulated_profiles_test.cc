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
#include "zelk/package/profile_report.h"
#include "zelk/testing/memory_input_stream.h"

namespace {

using zelk_package::ProfileReport;
using zelk_package::testing::BoundaryCounts;
using zelk_package::testing::emulated_gemm_profile_bytes;
using zelk_package::testing::expect_tracks_meet_exactly;
using zelk_package::testing::expect_views_from_file_match_report;
using zelk_package::testing::ExportedTrace;

ProfileReport read_report(const std::vector<std::byte>& bytes) {
  auto report = ProfileReport::read(std::make_unique<zelk_testing::MemoryInputStream>(bytes));
  if (!report) throw std::runtime_error(report.error().diagnostic());
  return std::move(*report);
}

TEST(ViewsOnEmulatedProfiles, BackToBackSamplesMeetExactlyWhenReadAsDoubles) {
  // N = 296 is the product whose times once overlapped on every track.
  for (const int dimension : {128, 296}) {
    SCOPED_TRACE(testing::Message() << "emulated GEMM, N = " << dimension);
    const ProfileReport report = read_report(emulated_gemm_profile_bytes(dimension));
    const BoundaryCounts counts = expect_tracks_meet_exactly(ExportedTrace(report));
    EXPECT_EQ(counts.tracks, 1472u);
    EXPECT_EQ(counts.back_to_back, 5888u);
  }
}

TEST(ViewsOnEmulatedProfiles, ReadFromTheFileGiveWhatTheReportGives) {
  expect_views_from_file_match_report(emulated_gemm_profile_bytes(128));
}

}  // namespace
