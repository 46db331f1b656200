// The cycle profile as a trace a viewer can read: a Chrome trace-event JSON
// file, or speedscope's own file format.
//
// The Chrome trace opens as it is in the Perfetto UI (ui.perfetto.dev), in
// Chromium's DevTools Performance panel and in speedscope:
//
//   {"traceEvents":[
//   {"ph":"M","pid":1,"tid":0,"name":"process_name","args":{"name":"T880 card"}},
//   {"ph":"M","pid":1,"tid":65,"name":"thread_name","args":{"name":"tile 64 (row 1, column 0), thread"}},
//   {"ph":"M","pid":1,"tid":65,"name":"thread_sort_index","args":{"sort_index":64}},
//   {"ph":"X","pid":1,"tid":65,"name":"compute: gemm","cat":"compute","cname":"thread_state_running",
//    "ts":1001,"dur":250,"args":{...}},
//   ...],
//   "otherData":{"clock_hz":...,"time_base":"cycles","time_unit":"cycles","time_step":1,"cycle_zero_ts":1}}
//
// The card is one process; each physical tile P is one thread, with thread id
// P + 1 because trace viewers reserve thread id 0 for the idle task. Threads
// are named and sorted by physical number; duplicate tile entries share one
// thread. The Performance panel and speedscope append the thread id to the
// name, so the name ends in "thread": "..., thread (65)" reads as what it is.
// Every sample becomes one complete ("X") event, in the category of its
// step's kind, named "KIND: OPERATION" ("KIND" alone when the operation is
// empty) so that viewers, which colour and label by name, tell the kinds
// apart; its "cname" is a reserved trace-viewer colour per kind for the
// viewers that honour one. The step's fields and the exact start and end
// cycles are in its args.
//
// The time axis (otherData.time_base):
//   cycles  the default: one cycle is one trace microsecond, so that the
//           shortest samples (a synchronization takes some 150 cycles) are
//           a good part of the narrowest window a viewer zooms to (1 ms in
//           the Performance panel); a viewer's "us" reads as cycles and "ms"
//           as thousands of cycles
//   real    microseconds of the card's clock (otherData.clock_hz), in whole
//           steps of a binary fraction of a microsecond (otherData.time_step):
//           the coarsest power of two finer than one cycle, 2^-11 us at
//           1.33 GHz; with clock_hz 0 a cycle stands for a microsecond and
//           every event carries "anomaly": "clock_hz is 0"
// In both, cycle 0 lies one trace microsecond after the trace's origin
// (otherData.cycle_zero_ts): the Performance panel leaves events at time 0
// out of its range, which would hide each tile's first sample. Each value is
// written as its exact decimal, so a viewer that reads it as a double gets it
// exactly, and ts + dur of a sample equals, as a double, the ts of a sample
// that starts on its end cycle: samples that follow each other on a track
// meet exactly, never overlap.
//
// speedscope's format (TraceFormat::Speedscope) holds one evented profile per
// tile entry, named as the thread, and one frame per distinct event name, so
// that its Left Heavy and Sandwich views total each kind and operation (a
// Chrome trace's args, which differ from sample to sample, split its frames).
// Times are as above; in the cycles base the unit is "none" (plain cycles).
// Samples that overlap an earlier one on the same tile start where it ended,
// since speedscope needs each profile's events in order.
//
// Nothing is dropped but what the cut leaves out (TraceCut: tiles by physical
// number, samples overlapping a window of cycles). A sample whose end cycle
// lies below its start cycle lasts one wrap of the counter (sample_cycles.h),
// so it ends past cycle 2^32 on the axis, and carries "anomaly": "end cycle
// below start cycle: counted as one wrap of the 32-bit counter" in its args; a
// step kind outside the enumeration, which only a hand-built report can hold,
// is flagged the same way and exported in the category "unknown" (notes
// joined by "; " when several apply).
//
// Texts are written as JSON strings (zelk/text/json_string.h): valid UTF-8
// passes through, control characters become escapes (\n, \t, ..., \u00XX), and
// each ill-formed UTF-8 subpart becomes one U+FFFD, so the file is valid JSON
// whatever the report holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

enum class TraceTimeBase : std::uint8_t { Cycles, Real };
enum class TraceFormat : std::uint8_t { Chrome, Speedscope };

// What of the profile goes into the trace.
struct TraceCut {
  // Inclusive ranges of physical tile numbers, sorted, not overlapping;
  // nullopt keeps every tile.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tiles = {};
  // Keeps the samples with a cycle in [from, to); a sample covers its start
  // and the cycles sample_cycles.h counts after it (one that ends where it
  // starts covers its start alone). nullopt keeps all.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cycles = {};

  bool keeps_tile(std::uint32_t physical_tile) const;
  bool keeps_sample(std::uint32_t start_cycle, std::uint32_t end_cycle) const;
};

// `--tiles` values: "0-63,100" (physical numbers and inclusive ranges, as
// zelk_text::parse_id_list reads them). Each error is the problem that follows
// "invalid --tiles value '...': ".
std::expected<TraceCut, std::string> parse_tile_list(std::string_view text);
// `--cycles` values: "FROM:TO", either side may be left out ("1000:", ":5000");
// the errors as parse_tile_list's.
std::expected<TraceCut, std::string> parse_cycle_window(std::string_view text);
// "0-63,100": the ranges as a `--tiles` value.
std::string format_tile_list(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);

// The longest string V8 makes, and so the largest file Chromium's Performance
// panel opens: above it the panel shows its landing page and no message.
inline constexpr std::uint64_t PERFORMANCE_PANEL_MAX_BYTES = 536'870'888;

struct TraceOptions {
  TraceFormat format = TraceFormat::Chrome;
  TraceTimeBase time_base = TraceTimeBase::Cycles;
  TraceCut cut = {};
  // A Chrome trace above this many bytes gets TraceExportStats::fitting_tiles.
  std::uint64_t viewer_max_bytes = PERFORMANCE_PANEL_MAX_BYTES;
};

struct TraceExportStats {
  std::size_t events = 0;     // complete events written: one per sample in the cut
  std::size_t anomalies = 0;  // of those, the events whose args carry an "anomaly" note
  std::uint64_t bytes = 0;    // the size of the trace
  // Set when a Chrome trace is larger than TraceOptions::viewer_max_bytes:
  // the first tiles of the cut (as `--tiles` ranges) whose trace would fit,
  // empty when not even the first tile's does.
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> fitting_tiles = {};
};

// The warning for a trace too large for the Performance panel, naming the
// cut that fits; nothing when it fits. `tiles_given`: the cut already had
// --tiles, which the suggestion then replaces.
std::optional<std::string> oversize_warning(const TraceExportStats& stats, const TraceOptions& options,
                                            bool tiles_given);

class TraceOutput;

// A sink that streams the trace of the profile it is handed to `out` as it is
// decoded: what it keeps is the tiles' physical numbers, the distinct event
// names (for speedscope's frames) and one output buffer, so its memory does
// not grow with the number of samples. The trace is complete once finish()
// has run; a read that fails leaves a part in `out`, which the caller
// discards. Write failures are not reported here: they leave `out` in its
// failed state, which the caller checks (writing stops once the stream has
// failed, while the profile is still read to its end). One class per format;
// each writes its own, whatever TraceOptions::format says.
class TraceSink : public ProfileSink {
 public:
  // What has been written so far.
  virtual TraceExportStats stats() const = 0;
};

// The Chrome trace-event file.
class ChromeTraceSink final : public TraceSink {
 public:
  explicit ChromeTraceSink(std::ostream& out, const TraceOptions& options = {});
  ~ChromeTraceSink() override;
  ChromeTraceSink(const ChromeTraceSink&) = delete;
  ChromeTraceSink& operator=(const ChromeTraceSink&) = delete;

  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& sample) override;
  void end_tile(std::uint32_t physical_tile) override;
  void finish() override;
  TraceExportStats stats() const override;

 private:
  std::unique_ptr<TraceOutput> output_;
};

// speedscope's own file format.
class SpeedscopeTraceSink final : public TraceSink {
 public:
  explicit SpeedscopeTraceSink(std::ostream& out, const TraceOptions& options = {});
  ~SpeedscopeTraceSink() override;
  SpeedscopeTraceSink(const SpeedscopeTraceSink&) = delete;
  SpeedscopeTraceSink& operator=(const SpeedscopeTraceSink&) = delete;

  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& sample) override;
  void end_tile(std::uint32_t physical_tile) override;
  void finish() override;
  TraceExportStats stats() const override;

 private:
  std::unique_ptr<TraceOutput> output_;
};

// The sink of the format `options` names.
std::unique_ptr<TraceSink> make_trace_sink(std::ostream& out, const TraceOptions& options);

// The trace of a report already read, in the format `options` names.
TraceExportStats write_trace(const ProfileReport& report, std::ostream& out, const TraceOptions& options = {});

}  // namespace zelk_package
