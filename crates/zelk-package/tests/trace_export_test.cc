#include "zelk/package/trace_export.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "trace_tracks.h"
#include "zelk/testing/strict_json.h"

namespace zelk_package {
namespace {

using testing::BoundaryCounts;
using testing::expect_tracks_meet_exactly;
using testing::ExportedTrace;
using zelk_testing::Json;

ProfileStep step(std::string operation, ProfileStepKind kind) {
  ProfileStep s;
  s.operation = std::move(operation);
  s.kind = kind;
  return s;
}

CycleSample sample(ProfileStep s, std::uint32_t start, std::uint32_t end) {
  return CycleSample{std::move(s), start, end};
}

ProfileReport one_sample_report(std::uint64_t clock_hz, CycleSample s) {
  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.push_back(TileProfile{7, {std::move(s)}});
  return report;
}

TEST(TraceExport, WritesOneCompleteEventPerSampleOnItsTilesTrack) {
  ProfileReport report;
  report.clock_hz = 2'000'000'000;  // 2 cycles per nanosecond
  report.tiles.push_back(TileProfile{64,
                                     {sample(step("load", ProfileStepKind::Exchange), 1000, 3000),
                                      sample(step("gemm", ProfileStepKind::Compute), 3000, 9000)}});
  report.tiles.push_back(TileProfile{5, {sample(step("sync", ProfileStepKind::Synchronization), 0, 2)}});
  report.tiles.push_back(TileProfile{64, {sample(step("wait", ProfileStepKind::Idle), 9000, 9001)}});

  const ExportedTrace trace(report);
  EXPECT_EQ(trace.stats.events, 4u);
  EXPECT_EQ(trace.stats.anomalies, 0u);
  EXPECT_EQ(trace.json.at("displayTimeUnit").text, "ns");

  struct Expected {
    const char* name;
    const char* category;
    const char* tid;
    const char* ts;
    const char* dur;
  };
  const Expected expected[] = {
      {"exchange: load", "exchange", "65", "0.5", "1"},
      {"compute: gemm", "compute", "65", "1.5", "3"},
      {"synchronization: sync", "synchronization", "6", "0", "0.0009765625"},  // 2 steps of 2^-11 us
      {"idle: wait", "idle", "65", "4.5", "0.00048828125"},                    // 0.5 ns is one step
  };
  const auto events = trace.events("X");
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const Json& event = *events[i];
    EXPECT_EQ(event.at("name").text, expected[i].name);
    EXPECT_EQ(event.at("cat").text, expected[i].category);
    EXPECT_EQ(event.at("pid").text, "1");
    EXPECT_EQ(event.at("tid").text, expected[i].tid);
    EXPECT_EQ(event.at("ts").text, expected[i].ts);
    EXPECT_EQ(event.at("dur").text, expected[i].dur);
    EXPECT_EQ(event.at("args").find("anomaly"), nullptr);
  }
}

TEST(TraceExport, NamesOneThreadPerTileSortedByPhysicalNumber) {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  for (const std::uint32_t tile : {1471u, 64u, 1500u, 5u, 64u}) {
    report.tiles.push_back(TileProfile{tile, {sample(step("op", ProfileStepKind::Compute), 0, 1)}});
  }

  const ExportedTrace trace(report);
  const auto process = trace.metadata("process_name");
  ASSERT_EQ(process.size(), 1u);
  EXPECT_EQ(process[0]->at("args").at("name").text, "T880 card");
  EXPECT_EQ(process[0]->at("pid").text, "1");

  const std::vector<std::pair<std::string, std::string>> expected_threads = {
      {"6", "tile 5 (row 0, column 5)"},
      {"65", "tile 64 (row 1, column 0)"},
      {"1472", "tile 1471 (row 22, column 63)"},
      {"1501", "tile 1500 (not on the T880 card)"},
  };
  const auto names = trace.metadata("thread_name");
  const auto sort_indexes = trace.metadata("thread_sort_index");
  ASSERT_EQ(names.size(), expected_threads.size());
  ASSERT_EQ(sort_indexes.size(), expected_threads.size());
  for (std::size_t i = 0; i < expected_threads.size(); ++i) {
    SCOPED_TRACE(expected_threads[i].second);
    EXPECT_EQ(names[i]->at("tid").text, expected_threads[i].first);
    EXPECT_EQ(names[i]->at("args").at("name").text, expected_threads[i].second);
    EXPECT_EQ(sort_indexes[i]->at("tid").text, expected_threads[i].first);
    EXPECT_EQ(std::stoul(sort_indexes[i]->at("args").at("sort_index").text) + 1, std::stoul(expected_threads[i].first));
  }
  EXPECT_EQ(trace.stats.events, 5u);
}

TEST(TraceExport, ArgsCarryTheStepAndEveryMetadataEntry) {
  ProfileStep s = step("gemm", ProfileStepKind::Compute);
  s.local_index = 3;
  s.phase = 4;
  s.epoch = 5;
  s.kernel = "gemm_f16_64x64";
  s.metadata = {{"block", "0"}, {"dtype", "f16"}, {"block", "1"}, {"block", "2"}};
  const ExportedTrace trace(one_sample_report(1'000'000'000, sample(s, 10, 20)));

  const Json& args = trace.only_sample_event().at("args");
  EXPECT_EQ(args.at("local_index").text, "3");
  EXPECT_EQ(args.at("phase").text, "4");
  EXPECT_EQ(args.at("epoch").text, "5");
  EXPECT_EQ(args.at("kernel").text, "gemm_f16_64x64");
  EXPECT_EQ(args.at("start_cycle").text, "10");
  EXPECT_EQ(args.at("end_cycle").text, "20");
  const Json& metadata = args.at("metadata");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"block", "0"}, {"dtype", "f16"}, {"block #2", "1"}, {"block #3", "2"}};
  ASSERT_EQ(metadata.members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(metadata.members[i].first, expected[i].first);
    EXPECT_EQ(metadata.members[i].second.text, expected[i].second);
  }
}

TEST(TraceExport, WritesTimesAsExactDecimalsOfBinaryFractionsOfAMicrosecond) {
  // The step is the coarsest power of two of a microsecond that is finer than one cycle.
  struct Case {
    const char* what;
    std::uint64_t clock_hz;
    std::uint32_t start;
    std::uint32_t end;
    const char* ts;
    const char* dur;
    const char* time_step;
  };
  const Case cases[] = {
      {"1 GHz", 1'000'000'000, 1500, 2500, "1.5", "1", "0.0009765625"},
      {"1.33 GHz: each cycle gets its own step", 1'330'000'000, 1, 2, "0.0009765625", "0.00048828125", "0.00048828125"},
      {"the last cycle of the counter", 1'330'000'000, 4'294'967'294, 4'294'967'295, "3229298.71728515625",
       "0.0009765625", "0.00048828125"},
      {"a non-integral period rounds to nearest", 3'000'000'000, 1, 2, "0.000244140625", "0.00048828125",
       "0.000244140625"},
      {"the largest cycle count at 1 Hz does not overflow", 1, 0, 4'294'967'295, "0", "4294967295000000", "1"},
      {"the largest clock", UINT64_MAX, 0, 4'294'967'295, "0", "0.00023283064365386962890625",
       "0.0000000000009094947017729282379150390625"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedTrace trace(
        one_sample_report(c.clock_hz, sample(step("op", ProfileStepKind::Compute), c.start, c.end)));
    EXPECT_EQ(trace.only_sample_event().at("ts").text, c.ts);
    EXPECT_EQ(trace.only_sample_event().at("dur").text, c.dur);
    EXPECT_EQ(trace.json.at("otherData").at("time_unit").text, "microseconds");
    EXPECT_EQ(trace.json.at("otherData").at("time_step").text, c.time_step);
  }
}

TEST(TraceExport, FlagsAnomaliesAndStillExportsTheSample) {
  struct Case {
    const char* what;
    std::uint64_t clock_hz;
    std::uint32_t start;
    std::uint32_t end;
    const char* ts;
    const char* dur;
    const char* anomaly;  // nullptr: none
  };
  const Case cases[] = {
      // One wrap of the counter: 2^32 - 1000 cycles, 2^-10 us steps at 1 GHz.
      {"end below start", 1'000'000'000, 5000, 4000, "5", "4294966.2958984375",
       "end cycle below start cycle: counted as one wrap of the 32-bit counter"},
      {"clock 0 counts in cycles", 0, 1000, 1250, "1000", "250", "clock_hz is 0"},
      {"both", 0, 7, 3, "7", "4294967292",
       "clock_hz is 0; end cycle below start cycle: counted as one wrap of the 32-bit counter"},
      {"end equal to start is no anomaly", 1'000'000'000, 9, 9, "0.0087890625", "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedTrace trace(
        one_sample_report(c.clock_hz, sample(step("op", ProfileStepKind::Compute), c.start, c.end)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("ts").text, c.ts);
    EXPECT_EQ(event.at("dur").text, c.dur);
    EXPECT_EQ(event.at("args").at("start_cycle").text, std::to_string(c.start));
    EXPECT_EQ(event.at("args").at("end_cycle").text, std::to_string(c.end));
    EXPECT_EQ(trace.stats.events, 1u);
    if (c.anomaly == nullptr) {
      EXPECT_EQ(event.at("args").find("anomaly"), nullptr);
      EXPECT_EQ(trace.stats.anomalies, 0u);
    } else {
      EXPECT_EQ(event.at("args").at("anomaly").text, c.anomaly);
      EXPECT_EQ(trace.stats.anomalies, 1u);
    }
    EXPECT_EQ(trace.json.at("otherData").at("time_unit").text, c.clock_hz == 0 ? "cycles" : "microseconds");
  }
}

TEST(TraceExport, CountsEveryAnomalousEventOnce) {
  ProfileReport report;
  report.clock_hz = 0;
  report.tiles.push_back(TileProfile{
      1, {sample(step("a", ProfileStepKind::Compute), 0, 1), sample(step("b", ProfileStepKind::Compute), 5, 1)}});
  report.tiles.push_back(TileProfile{2, {sample(step("c", ProfileStepKind::Idle), 0, 1)}});
  const ExportedTrace trace(report);
  EXPECT_EQ(trace.stats.events, 3u);
  EXPECT_EQ(trace.stats.anomalies, 3u);
  EXPECT_EQ(trace.json.at("otherData").at("anomaly").text, "clock_hz is 0");
}

TEST(TraceExport, FlagsAStepKindOutsideTheEnumeration) {
  // Only a hand-built report can hold one; it is exported all the same.
  for (const auto& [operation, name] : {std::pair{"", "unknown"}, std::pair{"op", "unknown: op"}}) {
    SCOPED_TRACE(name);
    const ExportedTrace trace(
        one_sample_report(1'000'000'000, sample(step(operation, static_cast<ProfileStepKind>(9)), 0, 1)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("name").text, name);
    EXPECT_EQ(event.at("cat").text, "unknown");
    EXPECT_EQ(event.at("args").at("anomaly").text, "step kind 9 is outside the enumeration");
    EXPECT_EQ(trace.stats.anomalies, 1u);
  }
}

TEST(TraceExport, TheNameStartsWithTheKindSoViewersTellKindsApart) {
  for (const auto& [kind, name] :
       {std::pair{ProfileStepKind::Exchange, "exchange"}, std::pair{ProfileStepKind::Compute, "compute"},
        std::pair{ProfileStepKind::Synchronization, "synchronization"}, std::pair{ProfileStepKind::Idle, "idle"}}) {
    SCOPED_TRACE(name);
    const ExportedTrace named(one_sample_report(1'000'000'000, sample(step("gemm block", kind), 0, 1)));
    EXPECT_EQ(named.only_sample_event().at("name").text, std::string(name) + ": gemm block");
    EXPECT_EQ(named.only_sample_event().at("cat").text, name);

    // An empty operation leaves the kind alone.
    const ExportedTrace unnamed(one_sample_report(1'000'000'000, sample(step("", kind), 0, 1)));
    const Json& event = unnamed.only_sample_event();
    EXPECT_EQ(event.at("name").text, name);
    EXPECT_EQ(event.at("cat").text, name);
    EXPECT_EQ(event.at("args").at("kernel").text, "");
    EXPECT_TRUE(event.at("args").at("metadata").members.empty());
  }
}

TEST(TraceExport, EscapesEveryTextIntoValidJson) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {"quote and backslash", "say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"control characters", "line\nbreak\ttab\x01\x1f\x7f", "line\nbreak\ttab\x01\x1f\x7f"},
      {"zero byte inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"non-ASCII passes through", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82",
       "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"},
      {"invalid continuation", "\xC3\x28", replacement + "("},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + replacement + "b"},
      {"truncated at the end", "x\xE6\x97", "x" + replacement},
      {"truncated four-byte form", "\xF0\x9F\x99!", replacement + "!"},
      {"overlong form", "\xC0\xAF", replacement + replacement},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProfileStep s = step(c.input, ProfileStepKind::Compute);
    s.kernel = c.input;
    s.metadata = {{c.input, c.input}};
    const ExportedTrace trace(one_sample_report(1'000'000'000, sample(s, 0, 1)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("name").text, "compute: " + c.decoded);
    EXPECT_EQ(event.at("args").at("kernel").text, c.decoded);
    const Json& metadata = event.at("args").at("metadata");
    ASSERT_EQ(metadata.members.size(), 1u);
    EXPECT_EQ(metadata.members[0].first, c.decoded);
    EXPECT_EQ(metadata.members[0].second.text, c.decoded);
  }
}

TEST(TraceExport, WritesControlCharactersAsEscapes) {
  const ExportedTrace trace(
      one_sample_report(1'000'000'000, sample(step(std::string("\n\x1f\0", 3), ProfileStepKind::Compute), 0, 1)));
  EXPECT_NE(trace.text.find(R"("name":"compute: \n\u001f\u0000")"), std::string::npos) << trace.text;
}

TEST(TraceExport, EmptyProfileGivesAValidTraceWithOnlyTheCard) {
  const ExportedTrace trace(ProfileReport{});
  EXPECT_EQ(trace.stats.events, 0u);
  EXPECT_EQ(trace.stats.anomalies, 0u);
  EXPECT_EQ(trace.events("X").size(), 0u);
  EXPECT_EQ(trace.metadata("process_name").size(), 1u);
  EXPECT_EQ(trace.metadata("thread_name").size(), 0u);
}

// --- Tracks as viewers read them --------------------------------------------

// Samples of 1, 149 and 150 cycles back to back from cycle 0 and again up to
// the counter's last value, and one sample of 2^32 - 1 cycles, at 1.33 GHz:
// lengths and offsets whose times are far from round numbers.
ProfileReport awkward_cycles_profile() {
  constexpr std::uint32_t LENGTHS[] = {1, 149, 150};
  constexpr std::uint32_t ROUNDS = 2000;
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  TileProfile from_zero{0, {}};
  TileProfile up_to_the_top{1, {}};
  std::uint32_t cycle = 0;
  std::uint32_t top_start = UINT32_MAX - ROUNDS * 300;
  for (std::uint32_t i = 0; i < ROUNDS * 3; ++i) {
    const std::uint32_t length = LENGTHS[i % 3];
    const auto kind = static_cast<ProfileStepKind>(i % 4);
    from_zero.samples.push_back(sample(step("op", kind), cycle, cycle + length));
    up_to_the_top.samples.push_back(sample(step("op", kind), top_start, top_start + length));
    cycle += length;
    top_start += length;
  }
  report.tiles = {std::move(from_zero), std::move(up_to_the_top),
                  TileProfile{2, {sample(step("whole counter", ProfileStepKind::Idle), 0, UINT32_MAX)}}};
  return report;
}

// The emulated card's own profiles are checked the same way in the tests of
// the views on its profiles.
TEST(TraceExport, BackToBackSamplesMeetExactlyWhenReadAsDoubles) {
  const BoundaryCounts counts = expect_tracks_meet_exactly(ExportedTrace(awkward_cycles_profile()));
  EXPECT_EQ(counts.tracks, 3u);
  EXPECT_EQ(counts.back_to_back, 11998u);
}

}  // namespace
}  // namespace zelk_package
