/*
 * Feeds small hand-built profile reports to the trace exporter and compares the written JSON as
 * exact text, numbers included, because a decimal that is only close could leave gaps or overlaps
 * between neighbouring samples. The helpers build a report, and ExportedTrace writes it, parses
 * the result and hands out the events that the assertions read. Tests that need another format, a
 * cut or a byte limit call write_trace directly. Expected times are worked out from cycle counts,
 * the clock and the time base, with cycle 0 at timestamp 1. The tests share no mutable state, so
 * their order does not matter.
 */
#include "zelk/package/trace_export.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "trace_tracks.h"
#include "zelk/testing/strict_json.h"

namespace zelk_package {
namespace {

using testing::BoundaryCounts;
using testing::expect_tracks_meet_exactly;
using testing::ExportedTrace;
using testing::TIME_BASES;
using zelk_testing::Json;

// Names the base explicitly for tests whose result depends on clock_hz. On the cycle axis the
// clock has no effect, so the same cases would prove nothing there.
const TraceOptions REAL_TIME{.time_base = TraceTimeBase::Real};

// Sets only the two fields that make up an event's name and category. The others keep their
// defaults, which a later test sees as an empty kernel and no metadata.
ProfileStep step(std::string operation, ProfileStepKind kind) {
  ProfileStep s;
  s.operation = std::move(operation);
  s.kind = kind;
  return s;
}

// Takes raw 32-bit counter values and checks nothing, so a test can pass an end below the start to
// stand for a counter that wrapped.
CycleSample sample(ProfileStep s, std::uint32_t start, std::uint32_t end) {
  return CycleSample{std::move(s), start, end};
}

// The tile number 7 is arbitrary: no test that uses this helper looks at the track.
ProfileReport one_sample_report(std::uint64_t clock_hz, CycleSample s) {
  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.push_back(TileProfile{7, {std::move(s)}});
  return report;
}

// Tile 64 has two entries with tile 5 between them. This shows that entries of one tile share a
// track, and that events keep the report's order instead of being grouped by tile.
TEST(TraceExport, WritesOneCompleteEventPerSampleOnItsTilesTrack) {
  ProfileReport report;
  report.clock_hz = 2'000'000'000;  // 2 cycles per nanosecond
  report.tiles.push_back(TileProfile{64,
                                     {sample(step("load", ProfileStepKind::Exchange), 1000, 3000),
                                      sample(step("gemm", ProfileStepKind::Compute), 3000, 9000)}});
  report.tiles.push_back(TileProfile{5, {sample(step("sync", ProfileStepKind::Synchronization), 0, 2)}});
  report.tiles.push_back(TileProfile{64, {sample(step("wait", ProfileStepKind::Idle), 9000, 9001)}});

  struct Expected {
    const char* name;
    const char* category;
    const char* colour;
    const char* tid;
    const char* cycles_ts;  // one cycle per trace microsecond, cycle 0 at 1
    const char* cycles_dur;
    const char* real_ts;  // microseconds, cycle 0 at 1
    const char* real_dur;
  };
  // The tid is the tile number plus one. At 2 GHz "load" starts at cycle 1000, which is 0.5 us, so
  // its ts is 1.5 and its 2000 cycles last 1 us; on the cycle axis the same sample sits at 1001
  // for 2000.
  const Expected expected[] = {
      {"exchange: load", "exchange", "thread_state_runnable", "65", "1001", "2000", "1.5", "1"},
      {"compute: gemm", "compute", "thread_state_running", "65", "3001", "6000", "2.5", "3"},
      // 2 steps of 2^-11 us
      {"synchronization: sync", "synchronization", "thread_state_iowait", "6", "1", "2", "1", "0.0009765625"},
      // 0.5 ns is one step
      {"idle: wait", "idle", "thread_state_sleeping", "65", "9001", "1", "5.5", "0.00048828125"},
  };
  for (const TraceTimeBase base : TIME_BASES) {
    const bool real = base == TraceTimeBase::Real;
    SCOPED_TRACE(real ? "real" : "cycles");
    const ExportedTrace trace(report, {.time_base = base});
    EXPECT_EQ(trace.stats.events, 4u);
    EXPECT_EQ(trace.stats.anomalies, 0u);
    // The warning about oversized traces rests on this count, so it has to match what reached the
    // stream.
    EXPECT_EQ(trace.stats.bytes, trace.text.size());
    // Expected for real time only: a display unit of time would mislabel an axis that counts
    // cycles.
    EXPECT_EQ(trace.json.find("displayTimeUnit") != nullptr, real);
    const Json& other = trace.json.at("otherData");
    EXPECT_EQ(other.at("time_base").text, real ? "real" : "cycles");
    EXPECT_EQ(other.at("time_unit").text, real ? "microseconds" : "cycles");
    EXPECT_EQ(other.at("time_step").text, real ? "0.00048828125" : "1");
    EXPECT_EQ(other.at("cycle_zero_ts").text, "1");
    const auto events = trace.events("X");
    // This has to be an ASSERT: the loop below indexes expected by event number, and a surplus
    // event would read past the array.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      const Json& event = *events[i];
      EXPECT_EQ(event.at("name").text, expected[i].name);
      EXPECT_EQ(event.at("cat").text, expected[i].category);
      EXPECT_EQ(event.at("cname").text, expected[i].colour);
      EXPECT_EQ(event.at("pid").text, "1");
      EXPECT_EQ(event.at("tid").text, expected[i].tid);
      EXPECT_EQ(event.at("ts").text, real ? expected[i].real_ts : expected[i].cycles_ts);
      EXPECT_EQ(event.at("dur").text, real ? expected[i].real_dur : expected[i].cycles_dur);
      EXPECT_EQ(event.at("args").find("anomaly"), nullptr);
    }
  }
}

// The tiles come out of order and 64 comes twice. The metadata must still hold one entry per tile,
// in ascending order.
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

  // Row and column follow from 64 tiles a row: 1471 = 22 * 64 + 63. Tile 1500 has no place on the
  // card, but it still gets a track and a name that says so.
  const std::vector<std::pair<std::string, std::string>> expected_threads = {
      // Viewers append " (TID)": "..., thread (6)".
      {"6", "tile 5 (row 0, column 5), thread"},
      {"65", "tile 64 (row 1, column 0), thread"},
      {"1472", "tile 1471 (row 22, column 63), thread"},
      {"1501", "tile 1500 (not on the T880 card), thread"},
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
    // The sort index is the plain tile number, one below the tid. Sorted as a number, tile 64
    // comes before tile 1471; sorted by name as text, it would come after.
    EXPECT_EQ(std::stoul(sort_indexes[i]->at("args").at("sort_index").text) + 1, std::stoul(expected_threads[i].first));
  }
  // Counts samples, both of tile 64's included, and not the metadata entries.
  EXPECT_EQ(trace.stats.events, 5u);
}

TEST(TraceExport, ArgsCarryTheStepAndEveryMetadataEntry) {
  ProfileStep s = step("gemm", ProfileStepKind::Compute);
  s.local_index = 3;
  s.phase = 4;
  s.epoch = 5;
  s.kernel = "gemm_f16_64x64";
  // Many JSON readers keep only one value of a repeated key, so later entries get a numbered key
  // while the first keeps its own. The numbering runs per key: "dtype" in between does not advance
  // it, and the third "block" becomes "block #3".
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
  // The members are compared by position below, so the order of the entries has to survive the
  // export as well as their values.
  ASSERT_EQ(metadata.members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(metadata.members[i].first, expected[i].first);
    EXPECT_EQ(metadata.members[i].second.text, expected[i].second);
  }
}

// Multiples of a power of two can be held exactly in a double, within its 53 bits. A viewer that
// adds ts and dur then lands exactly on the next sample's ts, which decimal fractions such as
// 0.001 would not ensure.
TEST(TraceExport, WritesRealTimesAsExactDecimalsOfBinaryFractionsOfAMicrosecond) {
  // The step is the coarsest power of two of a microsecond that is finer than
  // one cycle; cycle 0 lies one microsecond in.
  struct Case {
    const char* what;
    std::uint64_t clock_hz;
    std::uint32_t start;
    std::uint32_t end;
    const char* ts;
    const char* dur;
    // The step has a bound at both ends: it stays at 1 us at 1 Hz, where a cycle lasts 1000000 us,
    // and at 2^-40 us at the largest clock, where a cycle is shorter still.
    const char* time_step;
  };
  // The duration is the difference of two rounded positions, not a rounded length. At 1.33 GHz a
  // cycle is about 1.54 steps of 2^-11 us: cycle 1 rounds to step 2 and cycle 2, at 3.08, to step
  // 3. So ts is 1 plus 2 steps and dur is 1 step, where rounding the length alone would give 2
  // steps and overlap the next sample.
  const Case cases[] = {
      {"1 GHz", 1'000'000'000, 1500, 2500, "2.5", "1", "0.0009765625"},
      {"1.33 GHz: each cycle gets its own step", 1'330'000'000, 1, 2, "1.0009765625", "0.00048828125", "0.00048828125"},
      {"the last cycle of the counter", 1'330'000'000, 4'294'967'294, 4'294'967'295, "3229299.71728515625",
       "0.0009765625", "0.00048828125"},
      {"a non-integral period rounds to nearest", 3'000'000'000, 1, 2, "1.000244140625", "0.00048828125",
       "0.000244140625"},
      {"the largest cycle count at 1 Hz does not overflow", 1, 0, 4'294'967'295, "1", "4294967295000000", "1"},
      {"the largest clock", UINT64_MAX, 0, 4'294'967'295, "1", "0.00023283064365386962890625",
       "0.0000000000009094947017729282379150390625"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedTrace trace(
        one_sample_report(c.clock_hz, sample(step("op", ProfileStepKind::Compute), c.start, c.end)), REAL_TIME);
    EXPECT_EQ(trace.only_sample_event().at("ts").text, c.ts);
    EXPECT_EQ(trace.only_sample_event().at("dur").text, c.dur);
    EXPECT_EQ(trace.json.at("otherData").at("time_unit").text, "microseconds");
    EXPECT_EQ(trace.json.at("otherData").at("time_step").text, c.time_step);
  }
}

// An odd sample must keep a place on the time axis, and its args must keep the raw counter values,
// so that a reader can see what was recorded behind the corrected duration.
TEST(TraceExport, FlagsAnomaliesAndStillExportsTheSample) {
  struct Case {
    const char* what;
    TraceTimeBase base;
    std::uint64_t clock_hz;
    std::uint32_t start;
    std::uint32_t end;
    const char* ts;
    const char* dur;
    const char* anomaly;  // nullptr: none
  };
  const char* const WRAPPED = "end cycle below start cycle: counted as one wrap of the 32-bit counter";
  // From 5000 to 4000 the end counts as 2^32 + 4000, which makes 4294966296 cycles or 4294966.296
  // us at 1 GHz. The nearest multiple of 2^-10 us is 4294966 + 303/1024, written
  // 4294966.2958984375. Equal start and end are a zero duration, not a wrap. When both anomalies
  // apply, the clock's text comes first.
  const Case cases[] = {
      // One wrap of the counter: 2^32 - 1000 cycles, 2^-10 us steps at 1 GHz.
      {"end below start", TraceTimeBase::Real, 1'000'000'000, 5000, 4000, "6", "4294966.2958984375", WRAPPED},
      {"end below start, cycles", TraceTimeBase::Cycles, 1'000'000'000, 5000, 4000, "5001", "4294966296", WRAPPED},
      // The wrapped end lies past 2^32 cycles: at 1 Hz, ts + dur still below 2^53.
      {"a wrap from the counter's last cycle at 1 Hz", TraceTimeBase::Real, 1, 4'294'967'295, 4'294'967'294,
       "4294967295000001", "4294967295000000", WRAPPED},
      {"clock 0 counts in cycles", TraceTimeBase::Real, 0, 1000, 1250, "1001", "250", "clock_hz is 0"},
      {"both", TraceTimeBase::Real, 0, 7, 3, "8", "4294967292",
       "clock_hz is 0; end cycle below start cycle: counted as one wrap of the 32-bit counter"},
      // The cycle axis needs no clock.
      {"clock 0 on the cycle axis is no anomaly", TraceTimeBase::Cycles, 0, 1000, 1250, "1001", "250", nullptr},
      {"end equal to start is no anomaly", TraceTimeBase::Real, 1'000'000'000, 9, 9, "1.0087890625", "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedTrace trace(
        one_sample_report(c.clock_hz, sample(step("op", ProfileStepKind::Compute), c.start, c.end)),
        {.time_base = c.base});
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
    // With clock 0 a cycle has no known length, so a request for real time falls back to cycles.
    // The header has to say so, or the numbers would be read as microseconds.
    EXPECT_EQ(trace.json.at("otherData").at("time_unit").text,
              c.clock_hz == 0 || c.base == TraceTimeBase::Cycles ? "cycles" : "microseconds");
  }
}

// Sample "b" has two anomalies, the zero clock and an end of 1 below its start of 5, but adds only
// one to the count: the count is of events, not of reasons.
TEST(TraceExport, CountsEveryAnomalousEventOnce) {
  ProfileReport report;
  report.clock_hz = 0;
  report.tiles.push_back(TileProfile{
      1, {sample(step("a", ProfileStepKind::Compute), 0, 1), sample(step("b", ProfileStepKind::Compute), 5, 1)}});
  report.tiles.push_back(TileProfile{2, {sample(step("c", ProfileStepKind::Idle), 0, 1)}});
  const ExportedTrace trace(report, REAL_TIME);
  EXPECT_EQ(trace.stats.events, 3u);
  EXPECT_EQ(trace.stats.anomalies, 3u);
  // The clock belongs to the whole report, so its anomaly is also told once at file level. The
  // wrap of "b" concerns a single sample and does not appear here.
  EXPECT_EQ(trace.json.at("otherData").at("anomaly").text, "clock_hz is 0");
}

TEST(TraceExport, FlagsAStepKindOutsideTheEnumeration) {
  // Only a hand-built report can hold one; it is exported all the same.
  for (const auto& [operation, name] : {std::pair{"", "unknown"}, std::pair{"op", "unknown: op"}}) {
    SCOPED_TRACE(name);
    // The cast yields a value that matches no enumerator. Name and category fall back to
    // "unknown", and the number survives only in the anomaly text.
    const ExportedTrace trace(
        one_sample_report(1'000'000'000, sample(step(operation, static_cast<ProfileStepKind>(9)), 0, 1)));
    const Json& event = trace.only_sample_event();
    EXPECT_EQ(event.at("name").text, name);
    EXPECT_EQ(event.at("cat").text, "unknown");
    EXPECT_EQ(event.at("args").at("anomaly").text, "step kind 9 is outside the enumeration");
    EXPECT_EQ(trace.stats.anomalies, 1u);
  }
}

// The operation is the same for all four kinds, so only the prefix keeps the names apart. Without
// an operation the separator has to go too: "idle", not "idle: ".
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

// The same input goes into the operation, the kernel, a metadata key and a metadata value, since
// an unescaped quote in one of these places would be enough to break the file. Comparing after
// parsing shows that the text survives the round trip.
TEST(TraceExport, EscapesEveryTextIntoValidJson) {
  // U+FFFD encoded as UTF-8, the character that takes the place of bytes that are not valid UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string input;
    std::string decoded;
  };
  // A valid start of a sequence that breaks off counts as one error: F0 9F 99 before "!" gives one
  // replacement. A byte that cannot follow is an error of its own: after ED only 80 to 9F may
  // come, so ED A0 80 gives three, and after F4 only 80 to 8F, so F4 90 80 80 gives four. The
  // zero-byte string needs its length, or it would end at the zero. The "b" after \xFF is a
  // separate literal because the hex escape would otherwise take it as a digit.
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

// Thread names come from the tiles but the process name does not, so one metadata entry is left
// when the report holds nothing.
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
  // One round of these lengths is 300 cycles, the factor used for top_start below; the two have to
  // change together.
  constexpr std::uint32_t LENGTHS[] = {1, 149, 150};
  constexpr std::uint32_t ROUNDS = 2000;
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  TileProfile from_zero{0, {}};
  TileProfile up_to_the_top{1, {}};
  std::uint32_t cycle = 0;
  // 2000 rounds of 300 cycles are 600000, so this track starts at 4294367295 and its last sample
  // ends exactly at UINT32_MAX. A larger total would wrap the counter, and a smaller one would
  // leave its top untested.
  std::uint32_t top_start = UINT32_MAX - ROUNDS * 300;
  for (std::uint32_t i = 0; i < ROUNDS * 3; ++i) {
    const std::uint32_t length = LENGTHS[i % 3];
    // Four kinds against three lengths: the pairing repeats only after twelve samples, so each
    // length occurs with each kind.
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
  for (const TraceTimeBase base : TIME_BASES) {
    SCOPED_TRACE(base == TraceTimeBase::Real ? "real" : "cycles");
    const BoundaryCounts counts =
        expect_tracks_meet_exactly(ExportedTrace(awkward_cycles_profile(), {.time_base = base}));
    // Asserting the counts keeps the check from passing because it compared nothing. Two tracks of
    // 6000 samples have 5999 boundaries each, 11998 together, and the third track has a single
    // sample and so none.
    EXPECT_EQ(counts.tracks, 3u);
    EXPECT_EQ(counts.back_to_back, 11998u);
  }
}

// --- speedscope's format -------------------------------------------------------

TEST(TraceExport, SpeedscopeGetsOneFramePerKindAndOperationWhateverTheArgs) {
  // Differs from other_block only in what goes into the args. Both have to share a frame, since
  // speedscope adds up time per frame and would otherwise split one operation into several.
  ProfileStep gemm = step("gemm", ProfileStepKind::Compute);
  ProfileStep other_block = gemm;
  other_block.local_index = 9;
  other_block.metadata = {{"block", "1,1"}};
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back(TileProfile{64,
                                     {sample(step("load", ProfileStepKind::Exchange), 0, 2000),
                                      sample(gemm, 2000, 8000), sample(other_block, 8000, 9000),
                                      // Overlaps the sample before: drawn from where that one ends.
                                      sample(step("load", ProfileStepKind::Exchange), 8500, 9500),
                                      // Wrapped: 2^32 - 100 cycles, past the counter's end.
                                      sample(step("", ProfileStepKind::Idle), 9700, 9600)}});
  report.tiles.push_back(TileProfile{5, {sample(gemm, 0, 10)}});
  report.tiles.push_back(TileProfile{6, {}});

  struct Expected {
    const char* unit;
    std::vector<std::string> events;  // "O frame at" and "C frame at", one profile after another
    const char* bounds;               // "start-end" of each profile
  };
  // Frames are numbered by first use across the whole file, so the gemm of tile 5 also refers to
  // index 1.
  const std::vector<std::string> frames = {"exchange: load", "compute: gemm", "idle"};
  for (const TraceTimeBase base : TIME_BASES) {
    const bool real = base == TraceTimeBase::Real;
    SCOPED_TRACE(real ? "real" : "cycles");
    std::ostringstream out;
    const TraceExportStats stats = write_trace(report, out, {.format = TraceFormat::Speedscope, .time_base = base});
    const Json file = zelk_testing::parse_json(out.str());
    // Five samples on tile 64 and one on tile 5. Only the wrapped one is an anomaly; the
    // overlapping one is drawn shorter but not flagged.
    EXPECT_EQ(stats.events, 6u);
    EXPECT_EQ(stats.anomalies, 1u);
    EXPECT_EQ(stats.bytes, out.str().size());
    EXPECT_EQ(file.at("$schema").text, "https://www.speedscope.app/file-format-schema.json");

    std::vector<std::string> names;
    for (const Json& frame : file.at("shared").at("frames").items) names.push_back(frame.at("name").text);
    EXPECT_EQ(names, frames);

    // "O 1 2001" opens frame 1 at 2001. The second load starts at cycle 8500 but opens at 9001,
    // where the sample before it closes, and still closes at 9501; opening earlier would
    // interleave two frames, which open and close events cannot express. The wrapped idle sample
    // ends at 2^32 + 9600, so at 4294976897 once cycle 0 lies at 1. In real time its start of 9.7
    // us rounds to 9933/1024, which gives 10.7001953125.
    const std::vector<std::vector<std::string>> expected_events = {
        real ? std::vector<std::string>{"O 0 1", "C 0 3", "O 1 3", "C 1 9", "O 1 9", "C 1 10", "O 0 10", "C 0 10.5",
                                        "O 2 10.7001953125", "C 2 4294977.896484375"}
             : std::vector<std::string>{"O 0 1", "C 0 2001", "O 1 2001", "C 1 8001", "O 1 8001", "C 1 9001", "O 0 9001",
                                        "C 0 9501", "O 2 9701", "C 2 4294976897"},
        real ? std::vector<std::string>{"O 1 1", "C 1 1.009765625"} : std::vector<std::string>{"O 1 1", "C 1 11"},
        {},
    };
    // Tile 6 has no samples but keeps its profile, with no events and both bounds at 1, where
    // cycle 0 lies.
    const std::vector<std::string> expected_bounds = {real ? "1-4294977.896484375" : "1-4294976897",
                                                      real ? "1-1.009765625" : "1-11", "1-1"};
    const std::vector<std::string> expected_names = {"tile 64 (row 1, column 0)", "tile 5 (row 0, column 5)",
                                                     "tile 6 (row 0, column 6)"};
    const auto& profiles = file.at("profiles").items;
    ASSERT_EQ(profiles.size(), 3u);
    for (std::size_t p = 0; p < profiles.size(); ++p) {
      SCOPED_TRACE(expected_names[p]);
      EXPECT_EQ(profiles[p].at("type").text, "evented");
      EXPECT_EQ(profiles[p].at("name").text, expected_names[p]);
      // The format has no unit for cycles, so that axis goes without one.
      EXPECT_EQ(profiles[p].at("unit").text, real ? "microseconds" : "none");
      std::vector<std::string> events;
      for (const Json& event : profiles[p].at("events").items) {
        events.push_back(event.at("type").text + " " + event.at("frame").text + " " + event.at("at").text);
      }
      EXPECT_EQ(events, expected_events[p]);
      EXPECT_EQ(profiles[p].at("startValue").text + "-" + profiles[p].at("endValue").text, expected_bounds[p]);
    }
  }
}

// --- Cuts and the size that fits a viewer ------------------------------------------

TEST(TraceExport, TileListsAndCycleWindowsReadAsTheirValuesSay) {
  struct Case {
    const char* text;
    const char* tiles;  // as format_tile_list writes them back
  };
  // The list is written back sorted, with adjoining parts merged: 0-63 and 64 become 0-64, and 9,
  // 4-7 and 8 become 4-9. The last case has the largest 32-bit number, which must not be taken as
  // a neighbour of 0.
  const Case tile_cases[] = {
      {"0-63,100", "0-63,100"},
      {"100,0-63,64", "0-64,100"},
      {"9,4-7,8", "4-9"},
      {"4294967295,0", "0,4294967295"},
  };
  for (const Case& c : tile_cases) {
    SCOPED_TRACE(c.text);
    const auto cut = parse_tile_list(c.text);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ(format_tile_list(*cut->tiles), c.tiles);
  }
  const TraceCut tiles = *parse_tile_list("0-63,100");
  // Probes both sides of each edge, since the ends of a range belong to it.
  for (const auto& [tile, kept] : {std::pair{0u, true}, std::pair{63u, true}, std::pair{64u, false},
                                   std::pair{99u, false}, std::pair{100u, true}, std::pair{101u, false}}) {
    EXPECT_EQ(tiles.keeps_tile(tile), kept) << tile;
  }

  // A sample keeps when one of its cycles lies in [FROM, TO); one that ends
  // where it starts is its start cycle alone, and a wrapped one (end below
  // start) runs on from its start past 2^32, as the trace draws it.
  const TraceCut window = *parse_cycle_window("100:200");
  struct Sample {
    std::uint32_t start;
    std::uint32_t end;
    bool kept;
  };
  // From 40 to 30 the sample runs on to 2^32 + 30 and so crosses the window. From 250 to 20 it
  // starts behind the window and its end counts as 2^32 + 20, so it stays out, although 20 by
  // itself lies below 200.
  for (const Sample& s : {Sample{0, 100, false}, Sample{0, 101, true}, Sample{199, 300, true}, Sample{200, 300, false},
                          Sample{150, 150, true}, Sample{100, 100, true}, Sample{200, 200, false},
                          Sample{150, 20, true}, Sample{50, 120, true}, Sample{40, 30, true}, Sample{250, 20, false}}) {
    EXPECT_EQ(window.keeps_sample(s.start, s.end), s.kept) << s.start << " to " << s.end;
  }
  // Without TO the window has no upper end. The sample from 0 to UINT32_MAX excludes its end cycle
  // and so stops one short of the window, while UINT32_MAX to itself counts as that one cycle.
  const TraceCut open_ended = *parse_cycle_window("4294967295:");
  EXPECT_TRUE(open_ended.keeps_sample(UINT32_MAX, UINT32_MAX));
  EXPECT_FALSE(open_ended.keeps_sample(0, UINT32_MAX));
  EXPECT_TRUE(parse_cycle_window(":").value().keeps_sample(0, 0));
}

TEST(TraceExport, ATraceAboveTheViewersLimitNamesTheFirstTilesThatFit) {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  for (const std::uint32_t tile : {3u, 0u, 1u, 2u, 4u, 10u, 11u}) {  // out of order, with a gap
    report.tiles.push_back(TileProfile{tile, {sample(step("op", ProfileStepKind::Compute), 0, 1)}});
  }
  // Measures what a trace cut to these tiles really takes, so the limits below follow the format
  // instead of fixed byte counts.
  const auto size_of = [&](const char* tiles) {
    std::ostringstream out;
    return write_trace(report, out, {.cut = *parse_tile_list(tiles)}).bytes;
  };
  const std::uint64_t first_three = size_of("0-2");
  const std::uint64_t to_ten = size_of("0-10");
  struct Case {
    std::uint64_t limit;
    const char* fitting;  // nullptr: the trace fits
    const char* warning;  // without the sizes
  };
  // A trace of exactly the limit still fits. The limits first_three and first_three - 1 pin the
  // exporter's reckoning to the byte: one byte less drops tile 2. Tiles are taken in ascending
  // order and only those present are named, hence 0-4,10 and not 0-10.
  const Case cases[] = {
      {to_ten + 1000, nullptr, nullptr},
      {to_ten, "0-4,10", "add --tiles 0-4,10"},
      {first_three, "0-2", "add --tiles 0-2"},
      {first_three - 1, "0-1", "add --tiles 0-1"},
      {100, "", "not even its first tile fits, add --cycles FROM:TO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::ostringstream out;
    const TraceOptions options{.viewer_max_bytes = c.limit};
    const TraceExportStats stats = write_trace(report, out, options);
    // Going over the limit changes the stats, not the output: the whole trace is still written.
    EXPECT_EQ(stats.bytes, out.str().size());
    // No value means that the trace fits; an empty list means that not even one tile does. The
    // second still has to produce a warning.
    EXPECT_EQ(stats.fitting_tiles.has_value(), c.fitting != nullptr);
    if (c.fitting == nullptr) {
      EXPECT_EQ(oversize_warning(stats, options, false), std::nullopt);
      continue;
    }
    EXPECT_EQ(format_tile_list(*stats.fitting_tiles), c.fitting);
    EXPECT_EQ(oversize_warning(stats, options, false),
              fmt::format("the trace is {} bytes; Chromium's Performance panel opens at most {} bytes: {}",
                          out.str().size(), c.limit, c.warning));
  }
  // The tool's words at the panel's own limit, and with a --tiles cut already given.
  TraceExportStats big;
  // 825000000 / 1048576 is about 786.8, which rounds up to 787.
  big.bytes = 825'000'000;
  big.fitting_tiles = {{{0, 919}}};
  EXPECT_EQ(oversize_warning(big, {}, false),
            "the trace is 787 MiB; Chromium's Performance panel opens at most 512 MiB: add --tiles 0-919");
  EXPECT_EQ(oversize_warning(big, {}, true),
            "the trace is 787 MiB; Chromium's Performance panel opens at most 512 MiB: narrow it to --tiles 0-919");
  // A trace over the limit never reads as at it: its size rounds up, and
  // where it would still read as the limit, both are told in bytes.
  constexpr std::uint64_t MIB = 1 << 20;
  struct Size {
    std::uint64_t trace;
    std::uint64_t limit;
    const char* words;
  };
  // The trace's size rounds up, the limit to the nearest MiB: 1.5 MiB against 1.25 reads as 2
  // against 1. At 1.75 against 1.5 both would read as 2, so both are told in bytes. The panel's
  // limit is 24 bytes short of 512 MiB and reads as 512. An amount below 1 MiB is told in bytes,
  // as in the last case.
  const Size sizes[] = {
      {512 * MIB + MIB / 10, PERFORMANCE_PANEL_MAX_BYTES,
       "the trace is 513 MiB; Chromium's Performance panel opens at most 512 MiB"},
      {512 * MIB + 1, PERFORMANCE_PANEL_MAX_BYTES,
       "the trace is 513 MiB; Chromium's Performance panel opens at most 512 MiB"},
      {512 * MIB, PERFORMANCE_PANEL_MAX_BYTES,
       "the trace is 536870912 bytes; Chromium's Performance panel opens at most 536870888 bytes"},
      {PERFORMANCE_PANEL_MAX_BYTES + 1, PERFORMANCE_PANEL_MAX_BYTES,
       "the trace is 536870889 bytes; Chromium's Performance panel opens at most 536870888 bytes"},
      {3 * MIB / 2, 5 * MIB / 4, "the trace is 2 MiB; Chromium's Performance panel opens at most 1 MiB"},
      {7 * MIB / 4, 3 * MIB / 2,
       "the trace is 1835008 bytes; Chromium's Performance panel opens at most 1572864 bytes"},
      {MIB, MIB - 1, "the trace is 1 MiB; Chromium's Performance panel opens at most 1048575 bytes"},
  };
  for (const Size& size : sizes) {
    big.bytes = size.trace;
    EXPECT_EQ(oversize_warning(big, {.viewer_max_bytes = size.limit}, false),
              std::string(size.words) + ": add --tiles 0-919");
  }
  // speedscope's format is not for the panel.
  std::ostringstream out;
  // The same 100 bytes left no tile fitting above; here the limit must not be applied at all.
  EXPECT_FALSE(
      write_trace(report, out, {.format = TraceFormat::Speedscope, .viewer_max_bytes = 100}).fitting_tiles.has_value());
}

}  // namespace
}  // namespace zelk_package
