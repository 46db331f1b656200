// The cycle profile as a Chrome trace-event JSON file.
//
// The output opens as it is in the Perfetto UI (ui.perfetto.dev), in
// Chromium's DevTools Performance panel and in speedscope:
//
//   {"traceEvents":[
//   {"ph":"M","pid":1,"tid":0,"name":"process_name","args":{"name":"T880 card"}},
//   {"ph":"M","pid":1,"tid":65,"name":"thread_name","args":{"name":"tile 64 (row 1, column 0)"}},
//   {"ph":"M","pid":1,"tid":65,"name":"thread_sort_index","args":{"sort_index":64}},
//   {"ph":"X","pid":1,"tid":65,"name":"compute: gemm","cat":"compute","ts":1.0009765625,"dur":0.25,"args":{...}},
//   ...],
//   "displayTimeUnit":"ns","otherData":{"clock_hz":...,"time_unit":"microseconds","time_step":0.00048828125}}
//
// The card is one process; each physical tile P is one thread, with thread id
// P + 1 because trace viewers reserve thread id 0 for the idle task. Threads
// are named and sorted by physical number; duplicate tile entries share one
// thread. Every sample becomes one complete ("X") event, in the category of
// its step's kind, named "KIND: OPERATION" ("KIND" alone when the operation is
// empty) so that viewers, which colour and label by name, tell the kinds
// apart. The step's fields and the exact start and end cycles are in its args.
//
// Times are in microseconds, in whole steps of a binary fraction of a
// microsecond (otherData.time_step): the coarsest power of two finer than one
// cycle, 2^-11 us at 1.33 GHz. Each value is written as its exact decimal, so a
// viewer that reads it as a double gets it exactly, and ts + dur of a sample
// equals, as a double, the ts of a sample that starts on its end cycle: samples
// that follow each other on a track meet exactly, never overlap.
//
// Nothing is dropped. A sample whose end cycle lies below its start cycle
// lasts one wrap of the counter (sample_cycles.h) and carries "anomaly":
// "end cycle below start cycle: counted as one wrap of the 32-bit counter" in
// its args; when clock_hz is 0 the time unit is the cycle and every event carries
// "anomaly": "clock_hz is 0" (notes joined by "; " when several apply). A step
// kind outside the enumeration, which only a hand-built report can hold, is
// flagged the same way and exported in the category "unknown".
//
// Texts are written as JSON strings (zelk/text/json_string.h): valid UTF-8
// passes through, control characters become escapes (\n, \t, ..., \u00XX), and
// each ill-formed UTF-8 subpart becomes one U+FFFD, so the file is valid JSON
// whatever the report holds.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>

#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

struct TraceExportStats {
  std::size_t events = 0;     // complete events written: one per sample
  std::size_t anomalies = 0;  // of those, the events whose args carry an "anomaly" note
};

class TraceWriter;

// Streams the trace of the profile it is handed to `out` as it is decoded:
// what it keeps is the tiles' physical numbers and one output buffer, so its
// memory does not grow with the number of samples. The trace is complete once
// finish() has run; a read that fails leaves a part in `out`, which the caller
// discards. Write failures are not reported here: they leave `out` in its
// failed state, which the caller checks (writing stops once the stream has
// failed, while the profile is still read to its end).
class ChromeTraceSink final : public ProfileSink {
 public:
  explicit ChromeTraceSink(std::ostream& out);
  ~ChromeTraceSink() override;
  ChromeTraceSink(const ChromeTraceSink&) = delete;
  ChromeTraceSink& operator=(const ChromeTraceSink&) = delete;

  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& sample) override;
  void finish() override;

  // What has been written so far.
  TraceExportStats stats() const;

 private:
  std::unique_ptr<TraceWriter> writer_;
};

// The trace of a report already read, through ChromeTraceSink.
TraceExportStats write_chrome_trace(const ProfileReport& report, std::ostream& out);

}  // namespace zelk_package
