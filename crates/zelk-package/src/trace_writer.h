// The sink behind ChromeTraceSink (trace_export.h), which documents the
// output. The trace is streamed: the header and one named, sorted thread per
// distinct physical tile when the profile starts (the tile list gives every
// number up front), then one event per sample as it is decoded, then the
// trailer. It keeps the tiles' numbers and one output buffer, never a sample.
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

class TraceWriter final : public ProfileSink {
 public:
  enum class SampleEvents : std::uint8_t {
    Written,
    // Counted in the stats but not written: everything the trace costs but
    // the formatting of its events, for measuring that cost apart.
    Skipped,
  };

  TraceWriter(std::ostream& out, SampleEvents sample_events);
  ~TraceWriter() override;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& sample) override;
  void finish() override;

  TraceExportStats stats() const { return stats_; }

 private:
  void append(std::string_view text);
  void append_event_head(std::string_view phase, std::uint64_t tid);
  void append_separator();
  void append_metadata_event(std::uint64_t tid, std::string_view name, std::string_view arg, std::string_view value);
  void append_thread_events(std::uint32_t tile);
  std::string anomaly_of(const SampleView& sample) const;
  void count_sample_event(const SampleView& sample);
  void append_sample_event(std::uint32_t tile, const SampleView& sample);
  void append_metadata(std::span<const MetadataView> metadata);
  bool flush_if_full();
  void flush();

  std::ostream& out_;
  SampleEvents sample_events_;
  std::uint64_t clock_hz_ = 0;
  TimeScale time_;
  std::vector<std::uint32_t> tiles_;  // physical numbers, in list order
  std::uint32_t tile_ = 0;            // of the tile being read
  fmt::memory_buffer buffer_;
  bool first_event_ = true;
  bool stopped_ = false;  // the stream failed: nothing more is written
  std::unordered_map<std::string_view, std::size_t> seen_names_;
  TraceExportStats stats_;
};

}  // namespace zelk_package
