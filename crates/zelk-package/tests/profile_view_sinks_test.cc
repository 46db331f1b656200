// The tool's views read straight from a file, through their sinks, against the
// same views of the owned report: the same numbers and the same bytes. (The
// emulated card's profiles get the same comparison in the tests of the views
// on its profiles.)
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "profile_fixture.h"
#include "views_from_file.h"
#include "zelk/package/heatmap_svg.h"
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
  ChromeTraceSink trace(json);
  ASSERT_TRUE(read_profile_into(stream_of(bytes), trace));
  EXPECT_EQ(trace.stats().events, 5u);
  EXPECT_EQ(trace.stats().anomalies, 5u);  // no clock: every event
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

}  // namespace
}  // namespace zelk_package
