// The tool's views read straight from a file, through their sinks, against the
// same views of the owned report: the same numbers and the same bytes. (The
// emulated card's profiles get the same comparison in the tests of the views
// on its profiles.)
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "profile_fixture.h"
#include "views_from_file.h"
#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/heatmap_svg.h"
#include "zelk/package/profile_comparison.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/profile_summary.h"
#include "zelk/package/trace_export.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using testing::stream_of;

CycleSample sample_of(ProfileStepKind kind, std::uint32_t start, std::uint32_t end,
                      ReportList<ProfileMetadata> metadata) {
  CycleSample sample;
  sample.step.operation = "op";
  sample.step.kind = kind;
  sample.step.kernel = "a kernel name longer than the inline buffer";
  sample.step.metadata = std::move(metadata);
  sample.start_cycle = start;
  sample.end_cycle = end;
  return sample;
}

// What the views treat specially: no clock, an end below its start, repeated
// tiles and metadata names, tiles beyond the card, a tile without samples.
ProfileReport odd_report() {
  using Kind = ProfileStepKind;
  ProfileReport report;
  report.clock_hz = 0;
  report.tiles = {
      {5,
       {sample_of(Kind::Compute, 100, 50, {{"a", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}}),
        sample_of(Kind::Exchange, 0, 4294967295u, {})}},
      {1472, {sample_of(Kind::Idle, 7, 9, {{"x", "y"}})}},
      {5, {sample_of(Kind::Synchronization, 10, 30, {{"a", "z"}})}},
      {0, {}},
      {70000, {sample_of(Kind::Compute, 1, 2, {})}},
  };
  return report;
}

struct Fixture {
  std::string name;
  Bytes bytes;
};

std::vector<Fixture> fixtures() {
  ProfileReport empty;
  empty.clock_hz = 1'000'000'000;
  return {
      {"every field", testing::encode(testing::sample_report(), 3)},
      {"odd values", testing::encode(odd_report())},
      {"no tiles", testing::encode(empty)},
  };
}

TEST(ProfileViewSinks, ReadFromTheFileGiveWhatTheReportGives) {
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    testing::expect_views_from_file_match_report(fixture.bytes);
  }
}

TEST(ProfileViewSinks, CountWhatTheOddProfileHolds) {
  const Bytes bytes = testing::encode(odd_report());
  SummarySink summary;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), summary));
  EXPECT_EQ(format_summary(summary.summary()),
            "clock: 0 Hz\n"
            "tiles: 5\n"
            "samples: 5\n"
            "exchange: 1 samples, 4294967295 cycles (0 wrapped)\n"
            "compute: 2 samples, 4294967247 cycles (1 wrapped)\n"
            "synchronization: 1 samples, 20 cycles (0 wrapped)\n"
            "idle: 1 samples, 2 cycles (0 wrapped)\n");

  std::ostringstream json;
  ChromeTraceSink trace(json, {.time_base = TraceTimeBase::Real});
  ASSERT_TRUE(read_profile_into(stream_of(bytes), trace));
  EXPECT_EQ(trace.stats().events, 5u);
  EXPECT_EQ(trace.stats().anomalies, 5u);  // no clock for a real time axis: every event
  // Repeated metadata names are numbered within their sample only.
  EXPECT_NE(json.str().find(R"("metadata":{"a":"1","a #2":"2","b":"3","a #3":"4"})"), std::string::npos);
  EXPECT_NE(json.str().find(R"("metadata":{"a":"z"})"), std::string::npos);

  HeatmapSink card;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), card));
  std::ostringstream svg;
  const HeatmapStats stats = card.write_svg(HeatmapKind::Busy, svg);
  EXPECT_EQ(stats.off_card_tiles, (std::vector<std::uint32_t>{1472, 70000}));
  EXPECT_EQ(stats.missing_tiles.size(), 1470u);  // all but tiles 0 and 5
}

// A card whose tiles idle, and tile 5's one compute sample ends 5 cycles below
// its start: one wrap of the counter, 2^32 - 5 cycles, in every view.
ProfileReport card_with_a_wrapped_sample(std::uint32_t wrapped_end) {
  ProfileReport report;
  report.clock_hz = 1'000'000;  // one cycle per microsecond: both trace axes read alike
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    report.tiles.push_back({tile, {sample_of(ProfileStepKind::Idle, 0, 10, {})}});
  }
  report.tiles[5].samples.push_back(sample_of(ProfileStepKind::Compute, 105, wrapped_end, {}));
  report.tiles[6].samples.push_back(sample_of(ProfileStepKind::Exchange, 0, 10, {}));
  report.tiles[7].samples.push_back(sample_of(ProfileStepKind::Synchronization, 0, 10, {}));
  return report;
}

TEST(ProfileViewSinks, TheFiveViewsCountAWrappedSampleAlike) {
  constexpr std::uint64_t WRAPPED = 4294967291;  // 100 - 105 modulo 2^32
  const Bytes bytes = testing::encode(card_with_a_wrapped_sample(100));

  SummarySink summary;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), summary));
  const StepKindTotals& compute = summary.summary().by_kind[static_cast<std::size_t>(ProfileStepKind::Compute)];
  EXPECT_EQ(compute.cycles, WRAPPED);
  EXPECT_EQ(compute.wrapped, 1u);

  GemmProfileCheckSink checks;  // a sample of its kind, whatever its cycles
  ASSERT_TRUE(read_profile_into(stream_of(bytes), checks));
  EXPECT_EQ(checks.first_failed(), std::nullopt);

  HeatmapSink card;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), card));
  std::ostringstream svg;
  card.write_svg(HeatmapKind::Compute, svg);
  EXPECT_NE(svg.str().find("<title>tile 5 (logical "), std::string::npos);
  EXPECT_NE(svg.str().find("compute: 4294967291 cycles\n"), std::string::npos);
  EXPECT_NE(svg.str().find("text-anchor=\"end\">4294967291 cycles</text>"), std::string::npos);

  // Cycle 105 lies at 106 trace-us on both axes (one cycle per microsecond);
  // in speedscope's format the sample closes at 106 + 4294967291.
  for (const auto& [options, event] :
       {std::pair{TraceOptions{}, R"("cat":"compute","cname":"thread_state_running","ts":106,"dur":4294967291,)"},
        std::pair{TraceOptions{.time_base = TraceTimeBase::Real},
                  R"("cat":"compute","cname":"thread_state_running","ts":106,"dur":4294967291,)"},
        std::pair{TraceOptions{.format = TraceFormat::Speedscope}, R"("type":"C","frame":1,"at":4294967397})"}}) {
    SCOPED_TRACE(event);
    std::ostringstream json;
    const auto trace = make_trace_sink(json, options);
    ASSERT_TRUE(read_profile_into(stream_of(bytes), *trace));
    EXPECT_NE(json.str().find(event), std::string::npos);
    if (options.format == TraceFormat::Chrome) {
      EXPECT_NE(
          json.str().find(R"("anomaly":"end cycle below start cycle: counted as one wrap of the 32-bit counter")"),
          std::string::npos);
    }
    EXPECT_EQ(trace->stats().anomalies, 1u);
  }

  // Against the same card with a 10-cycle sample in its place.
  ProfileTotalsSink base;
  ASSERT_TRUE(read_profile_into(stream_of(testing::encode(card_with_a_wrapped_sample(115))), base));
  ProfileTotalsSink profile;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), profile));
  const ProfileComparison diff = compare_profiles(base.totals(), profile.totals(), 1, 1);
  const KindChange& compute_change = diff.kinds[static_cast<std::size_t>(ProfileStepKind::Compute)];
  EXPECT_EQ(compute_change.baseline.cycles, 10u);
  EXPECT_EQ(compute_change.profile.cycles, WRAPPED);
  EXPECT_EQ(compute_change.profile.wrapped, 1u);
  ASSERT_EQ(diff.top_tiles.size(), 1u);
  EXPECT_EQ(diff.top_tiles[0].physical_tile, 5u);
  EXPECT_EQ(diff.top_tiles[0].profile.busy(), WRAPPED);
}

}  // namespace
}  // namespace zelk_package
