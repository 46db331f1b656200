// What the two trace sinks (trace_export.h, which documents the output)
// share: the stream and one output buffer, the time axis, the tiles of the
// profile and which of them the cut keeps, the stats, and the writing of each
// format's parts, which its sink calls in order. A Chrome trace: the header
// (with one named, sorted thread per distinct physical tile in the cut: the
// tile list gives every number up front) when the profile starts, one event
// per sample in the cut as it is decoded, then the trailer. It keeps the
// tiles' numbers, the bytes written for each, the distinct event names and
// one output buffer, never a sample.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trace_time_scale.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/trace_export.h"

namespace zelk_package {

class TraceOutput {
 public:
  TraceOutput(std::ostream& out, const TraceOptions& options);
  ~TraceOutput();
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  // The profile's clock and tiles; nothing is written.
  void begin(const ProfileStart& profile);
  // Tile `index` of the list is read now: true when the cut keeps it and
  // the stream has not failed.
  bool enter_tile(std::size_t index);
  // The sample is in the cut, on a kept tile, and the stream still writes.
  bool keeps(const SampleView& sample) const;
  // Counted in the stats but not written: everything a trace costs but the
  // formatting of its events, for measuring that cost apart.
  void count_sample_event(const SampleView& sample);

  void start_chrome();
  void enter_chrome_tile();
  void append_chrome_event(const SampleView& sample);
  void finish_chrome();

  void start_speedscope();
  void open_speedscope_profile();
  void append_speedscope_events(const SampleView& sample);
  void close_speedscope_profile();
  void finish_speedscope();

  // False once the stream has failed: nothing more is written.
  bool flush_if_full();
  TraceExportStats stats() const;

 private:
  // A sample's place on the trace's axis, in steps; what both formats write.
  struct Span {
    std::uint64_t start = 0;
    std::uint64_t duration = 0;
  };

  void append(std::string_view text);
  void append_event_head(std::string_view phase, std::uint64_t tid);
  void append_separator();
  void append_metadata_event(std::uint64_t tid, std::string_view name, std::string_view arg, std::string_view value);
  void append_thread_events(std::uint32_t tile);
  std::string anomaly_of(const SampleView& sample) const;
  Span span_of(const SampleView& sample) const;
  void append_metadata(std::span<const MetadataView> metadata);
  void flush();
  void fill_fitting_tiles(std::uint64_t total);
  bool clock_missing() const;

  std::ostream& out_;
  TraceOptions options_;
  std::uint64_t clock_hz_ = 0;
  TimeScale time_;
  std::vector<std::uint32_t> tiles_;  // physical numbers, in list order
  std::uint32_t tile_ = 0;            // of the tile being read
  bool tile_kept_ = false;            // the tile being read is in the cut
  fmt::memory_buffer buffer_;
  std::uint64_t flushed_bytes_ = 0;
  bool first_event_ = true;
  bool stopped_ = false;  // the stream failed: nothing more is written
  std::unordered_map<std::string_view, std::size_t> seen_names_;
  std::string event_name_;  // of the event being written
  // Bytes of the trace that each distinct tile takes, by physical number
  // (Chrome only: for the cut that fits a viewer).
  std::unordered_map<std::uint32_t, std::uint64_t> tile_bytes_;
  std::uint64_t* current_tile_bytes_ = nullptr;
  // speedscope: frame index by name, names in index order, and the open profile.
  std::unordered_map<std::string, std::size_t> frames_;
  std::vector<std::string> frame_names_;
  bool profile_open_ = false;
  bool profile_has_events_ = false;
  std::uint64_t profile_start_ = 0;
  std::uint64_t profile_end_ = 0;  // the last close: no event may go back before it
  TraceExportStats stats_;
};

}  // namespace zelk_package
