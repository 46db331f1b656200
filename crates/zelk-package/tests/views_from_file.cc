/*
 * Feeds the same profile bytes to the summary, trace and heatmap sinks and to the in-memory
 * report, and requires identical text, trace and SVG output from both routes. The report is read
 * first, since every comparison is made against it.
 */
#include "views_from_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "zelk/package/heatmap_svg.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/profile_summary.h"
#include "zelk/package/trace_export.h"

namespace zelk_package::testing {
namespace {

// Listed by hand: a kind added to HeatmapKind is not compared until it is added here too.
constexpr HeatmapKind HEATMAP_KINDS[] = {HeatmapKind::Exchange, HeatmapKind::Compute, HeatmapKind::Synchronization,
                                         HeatmapKind::Idle, HeatmapKind::Busy};

}  // namespace

void expect_views_from_file_match_report(const Bytes& bytes) {
  const auto report = read_bytes(bytes);
  // Fatal, as *report is used below; it ends this function, not the test that called it.
  ASSERT_TRUE(report) << report.error().diagnostic();

  SummarySink summary;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), summary));
  EXPECT_EQ(format_summary(summary.summary()), format_summary(summarize(*report)));

  std::ostringstream trace_from_file;
  ChromeTraceSink trace(trace_from_file);
  ASSERT_TRUE(read_profile_into(stream_of(bytes), trace));
  std::ostringstream trace_from_report;
  const TraceExportStats report_stats = write_trace(*report, trace_from_report);
  EXPECT_EQ(trace_from_file.str(), trace_from_report.str());
  EXPECT_EQ(trace.stats().events, report_stats.events);
  EXPECT_EQ(trace.stats().anomalies, report_stats.anomalies);

  // One pass over the file serves all kinds: the sink is filled once and then drawn per kind.
  HeatmapSink card;
  ASSERT_TRUE(read_profile_into(stream_of(bytes), card));
  for (const HeatmapKind kind : HEATMAP_KINDS) {
    SCOPED_TRACE(heatmap_kind_name(kind));
    std::ostringstream svg_from_file;
    const HeatmapStats file_stats = card.write_svg(kind, svg_from_file);
    std::ostringstream svg_from_report;
    const HeatmapStats report_svg_stats = write_heatmap_svg(*report, kind, svg_from_report);
    EXPECT_EQ(svg_from_file.str(), svg_from_report.str());
    EXPECT_EQ(file_stats.missing_tiles, report_svg_stats.missing_tiles);
    EXPECT_EQ(file_stats.off_card_tiles, report_svg_stats.off_card_tiles);
  }
}

}  // namespace zelk_package::testing
