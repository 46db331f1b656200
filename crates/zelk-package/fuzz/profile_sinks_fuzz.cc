// libFuzzer target for the tool's views of a profile (summary, check, trace,
// heatmap and diff), as the tool makes them: each input that frames is
// decoded into their sinks straight from the message, and the result is held
// against the same views of the owned report. Bytes after the first message,
// when they frame too, are a second profile that diff compares the first with
// (the first with itself when there are none): text and json are made and
// agree with the gate, and a profile compared with itself must show no
// change. Any difference (in the outcome, the error, the bytes or the counts),
// a crash, a sanitizer report or an escaped exception is a bug.
//
// What memory the process may still take does not depend on the input, and
// asking the system for it (four times an input) took most of the target's
// time: one input in 16 is read through the library's calls themselves, the
// others by the same steps with no memory limit given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "profile_diff_text.h"
#include "read_profile.h"
#include "zelk/package/gemm_profile_checks.h"
#include "zelk/package/heatmap_svg.h"
#include "zelk/package/profile_comparison.h"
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

// The bytes of the first message (segment table and segments), when the
// table can be read: where a second profile in the same input starts.
std::size_t first_message_bytes(std::span<const std::byte> bytes) {
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
    return value;
  };
  if (bytes.size() < 8) return bytes.size();
  const std::uint64_t count = std::uint64_t{word(0)} + 1;
  const std::uint64_t table = (count + 2) / 2 * 8;
  if (count > 511 || table > bytes.size()) return bytes.size();
  std::uint64_t total = table;
  for (std::uint64_t i = 0; i < count; ++i) total += std::uint64_t{word(4 + 4 * i)} * 8;
  return static_cast<std::size_t>(std::min<std::uint64_t>(total, bytes.size()));
}

// Whether this input is read through the library's calls, which ask the
// system what memory is left, rather than with no memory limit given.
bool ask_the_system = false;

std::expected<ProfileMessage, PackageError> read_message_of(std::span<const std::byte> bytes) {
  auto stream = std::make_unique<zelk_testing::MemoryInputStream>(bytes);
  return ask_the_system ? ProfileMessage::read(std::move(stream)) : read_message(std::move(stream), MemoryHeadroom{});
}

std::expected<ProfileReport, PackageError> read_report_of(std::span<const std::byte> bytes) {
  auto stream = std::make_unique<zelk_testing::MemoryInputStream>(bytes);
  return ask_the_system ? ProfileReport::read(std::move(stream)) : read_report(std::move(stream), {}, MemoryHeadroom{});
}

// diff of `first` with the profile in `second`, when it reads.
void fuzz_diff(const ProfileTotals& first, std::span<const std::byte> second) {
  ProfileTotalsSink sink;
  const auto message = read_message_of(second);
  if (!message || !message->decode_into(sink)) return;
  const ProfileComparison comparison = compare_profiles(first, sink.totals(), 1, 10);
  const std::string text = diff_text(comparison, "base.capnp", "new.capnp");
  require(text.ends_with("\n"), "the diff's text does not end its last line");
  const std::string json = diff_json(comparison, "base.capnp", "new.capnp");
  require(json.starts_with("{") && json.ends_with("}\n"), "the diff's json is not one object");
  require(comparison.within_budget() == !cycle_budget_failure(comparison, "base.capnp").has_value() &&
              (json.find("\"within_budget\": true") != std::string::npos) == comparison.within_budget(),
          "the gate, its message and the json disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  ask_the_system = size % 16 == 5;
  const auto message = read_message_of(bytes);
  if (!message) {
    return 0;  // framing is the first target's
  }
  SummarySink summary;
  GemmProfileCheckSink checks;
  ProfileTotalsSink totals;
  std::ostringstream trace_text;
  ChromeTraceSink trace(trace_text);
  HeatmapSink card;
  const auto summed = message->decode_into(summary);
  const auto traced = message->decode_into(trace);
  const auto mapped = message->decode_into(card);
  const auto checked = message->decode_into(checks);
  const auto totalled = message->decode_into(totals);
  const auto report = read_report_of(bytes);

  require(summed.has_value() == report.has_value() && traced.has_value() == report.has_value() &&
              mapped.has_value() == report.has_value() && checked.has_value() == report.has_value() &&
              totalled.has_value() == report.has_value(),
          "a sink and the report disagree on whether the profile reads");
  if (!report) {
    const std::string error = report.error().diagnostic();
    require(summed.error().diagnostic() == error && traced.error().diagnostic() == error &&
                mapped.error().diagnostic() == error && checked.error().diagnostic() == error &&
                totalled.error().diagnostic() == error,
            "a sink fails with another error than the report");
    return 0;
  }

  require(format_summary(summary.summary()) == format_summary(summarize(*report)), "the summaries differ");
  require(checks.first_failed() == first_failed_gemm_profile_check(*report), "the checks differ");
  const ProfileTotals from_report = profile_totals(*report);
  require(totals.totals().tiles == from_report.tiles &&
              format_summary(totals.totals().summary) == format_summary(from_report.summary),
          "the totals differ");
  const ProfileComparison same = compare_profiles(totals.totals(), totals.totals(), 0, 10);
  require(same.within_budget() && same.top_tiles.empty() && same.baseline_only_tiles.empty() &&
              same.profile_only_tiles.empty(),
          "a profile differs from itself");
  const std::size_t first = first_message_bytes(bytes);
  fuzz_diff(totals.totals(), first < bytes.size() ? bytes.subspan(first) : bytes);

  std::ostringstream report_trace;
  const TraceExportStats report_stats = write_trace(*report, report_trace);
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
