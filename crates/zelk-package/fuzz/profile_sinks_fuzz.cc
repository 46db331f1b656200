// libFuzzer target for the tool's views of a profile (summary, trace and
// heatmap), as the tool makes them: each input that frames is decoded into
// their sinks straight from the message, and the result is held against the
// same views of the owned report. Any difference (in the outcome, the error,
// the bytes or the counts), a crash, a sanitizer report or an escaped
// exception is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "zelk/package/heatmap_svg.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_summary.h"
#include "zelk/package/trace_export.h"
#include "zelk/testing/memory_input_stream.h"

namespace {

using namespace zelk_package;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "profile_sinks_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelk_testing::MemoryInputStream;
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto message = ProfileMessage::read(std::make_unique<MemoryInputStream>(bytes));
  if (!message) {
    return 0;  // framing is the first target's
  }
  SummarySink summary;
  std::ostringstream trace_text;
  ChromeTraceSink trace(trace_text);
  HeatmapSink card;
  const auto summed = message->decode_into(summary);
  const auto traced = message->decode_into(trace);
  const auto mapped = message->decode_into(card);
  const auto report = ProfileReport::read(std::make_unique<MemoryInputStream>(bytes));

  require(summed.has_value() == report.has_value() && traced.has_value() == report.has_value() &&
              mapped.has_value() == report.has_value(),
          "a sink and the report disagree on whether the profile reads");
  if (!report) {
    const std::string error = report.error().diagnostic();
    require(summed.error().diagnostic() == error && traced.error().diagnostic() == error &&
                mapped.error().diagnostic() == error,
            "a sink fails with another error than the report");
    return 0;
  }

  require(format_summary(summary.summary()) == format_summary(summarize(*report)), "the summaries differ");

  std::ostringstream report_trace;
  const TraceExportStats report_stats = write_chrome_trace(*report, report_trace);
  require(trace_text.str() == report_trace.str(), "the traces differ");
  require(trace.stats().events == report_stats.events && trace.stats().anomalies == report_stats.anomalies,
          "the trace counts differ");

  // A heatmap is some 400 KB of SVG whatever the profile, a hundred times the
  // cost of the rest: one input in 64 draws one, of a kind that its bytes pick
  // (not its size: many inputs grow to the longest allowed).
  const std::size_t pick = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
  if (pick % 64 != 0) {
    return 0;
  }
  const auto kind = static_cast<HeatmapKind>(pick / 64 % 5);
  std::ostringstream svg;
  const HeatmapStats stats = card.write_svg(kind, svg);
  std::ostringstream report_svg;
  const HeatmapStats report_svg_stats = write_heatmap_svg(*report, kind, report_svg);
  require(svg.str() == report_svg.str(), "the heatmaps differ");
  require(
      stats.missing_tiles == report_svg_stats.missing_tiles && stats.off_card_tiles == report_svg_stats.off_card_tiles,
      "the heatmap counts differ");
  return 0;
}
