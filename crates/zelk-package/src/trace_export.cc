#include "zelk/package/trace_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trace_writer.h"
#include "zelk/exchange/topology.h"
#include "zelk/package/sample_cycles.h"
#include "zelk/package/step_kind_names.h"
#include "zelk/text/json_string.h"

namespace zelk_package {
namespace {

// pid 0 is the idle task to trace viewers, so the card gets 1.
constexpr std::uint64_t CARD_PID = 1;
constexpr std::string_view CARD_NAME = "T880 card";
// Large enough that writes to the stream are few, small enough not to matter.
constexpr std::size_t FLUSH_THRESHOLD_BYTES = 64 * 1024;

constexpr std::string_view CLOCK_IS_ZERO = "clock_hz is 0";

std::uint64_t thread_id(std::uint32_t physical_tile) { return std::uint64_t{physical_tile} + 1; }

}  // namespace

TraceWriter::TraceWriter(std::ostream& out, SampleEvents sample_events)
    : out_(out), sample_events_(sample_events), time_(0) {}

TraceWriter::~TraceWriter() = default;

void TraceWriter::start(const ProfileStart& profile) {
  clock_hz_ = profile.clock_hz;
  time_ = TimeScale(profile.clock_hz);
  tiles_.resize(profile.tiles.size());
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i] = profile.tiles[i];
  append("{\"traceEvents\":[\n");
  append_metadata_event(0, "process_name", "name", CARD_NAME);
  // Threads are named and sorted once each, before any sample: duplicate tile
  // entries share one thread.
  std::vector<std::uint32_t> distinct = tiles_;
  std::ranges::sort(distinct);
  distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
  for (const std::uint32_t tile : distinct) {
    append_thread_events(tile);
    if (!flush_if_full()) return;
  }
}

void TraceWriter::start_tile(std::size_t index, std::size_t) { tile_ = tiles_[index]; }

void TraceWriter::sample(const SampleView& sample) {
  if (stopped_) return;
  if (sample_events_ == SampleEvents::Written) {
    append_sample_event(tile_, sample);
  } else {
    count_sample_event(sample);
  }
  flush_if_full();
}

void TraceWriter::finish() {
  if (stopped_) return;
  append("],\n\"displayTimeUnit\":\"ns\",\n\"otherData\":{");
  fmt::format_to(fmt::appender(buffer_), "\"clock_hz\":{},\"time_unit\":", clock_hz_);
  zelk_text::append_json_string(buffer_, time_.in_cycles() ? "cycles" : "microseconds");
  append(",\"time_step\":");
  time_.append(buffer_, 1);
  if (time_.in_cycles()) {
    append(",\"anomaly\":");
    zelk_text::append_json_string(buffer_, CLOCK_IS_ZERO);
  }
  append("}}\n");
  flush();
}

void TraceWriter::append(std::string_view text) { buffer_.append(text.data(), text.data() + text.size()); }

void TraceWriter::append_event_head(std::string_view phase, std::uint64_t tid) {
  fmt::format_to(fmt::appender(buffer_), "{{\"ph\":\"{}\",\"pid\":{},\"tid\":{},\"name\":", phase, CARD_PID, tid);
}

// Every event line but the first is preceded by a comma.
void TraceWriter::append_separator() {
  if (!first_event_) append(",\n");
  first_event_ = false;
}

void TraceWriter::append_metadata_event(std::uint64_t tid, std::string_view name, std::string_view arg,
                                        std::string_view value) {
  append_separator();
  append_event_head("M", tid);
  zelk_text::append_json_string(buffer_, name);
  append(",\"args\":{");
  zelk_text::append_json_string(buffer_, arg);
  append(":");
  zelk_text::append_json_string(buffer_, value);
  append("}}");
}

void TraceWriter::append_thread_events(std::uint32_t tile) {
  const bool on_card = tile < zelk_exchange::T880_TILE_COUNT;
  const std::string name = on_card ? fmt::format("tile {} (row {}, column {})", tile,
                                                 tile / zelk_exchange::T880_COLUMNS, tile % zelk_exchange::T880_COLUMNS)
                                   : fmt::format("tile {} (not on the T880 card)", tile);
  append_metadata_event(thread_id(tile), "thread_name", "name", name);
  append_separator();
  append_event_head("M", thread_id(tile));
  fmt::format_to(fmt::appender(buffer_), "\"thread_sort_index\",\"args\":{{\"sort_index\":{}}}}}", tile);
}

// What the args of a sample's event say is wrong with it, if anything.
std::string TraceWriter::anomaly_of(const SampleView& sample) const {
  std::string anomaly;
  const auto note = [&](std::string_view text) {
    if (!anomaly.empty()) anomaly += "; ";
    anomaly += text;
  };
  if (time_.in_cycles()) note(CLOCK_IS_ZERO);
  if (sample_wrapped(sample.start_cycle, sample.end_cycle)) note(WRAPPED_SAMPLE_NOTE);
  if (step_kind_name(sample.step.kind).empty()) {
    note(fmt::format("step kind {} is outside the enumeration", static_cast<unsigned>(sample.step.kind)));
  }
  return anomaly;
}

void TraceWriter::count_sample_event(const SampleView& sample) {
  if (!anomaly_of(sample).empty()) ++stats_.anomalies;
  ++stats_.events;
}

void TraceWriter::append_sample_event(std::uint32_t tile, const SampleView& sample) {
  const StepView& step = sample.step;
  const std::string_view kind = step_kind_name(step.kind);
  const std::string_view category = kind.empty() ? std::string_view("unknown") : kind;
  const std::uint64_t start = time_.steps(sample.start_cycle);
  const std::uint64_t duration =
      time_.steps(std::uint64_t{sample.start_cycle} + sample_cycles(sample.start_cycle, sample.end_cycle)) - start;

  append_separator();
  append_event_head("X", thread_id(tile));
  // Viewers colour and label by name, so the kind leads it.
  zelk_text::append_json_string(
      buffer_, step.operation.empty() ? std::string(category) : fmt::format("{}: {}", category, step.operation));
  append(",\"cat\":");
  zelk_text::append_json_string(buffer_, category);
  append(",\"ts\":");
  time_.append(buffer_, start);
  append(",\"dur\":");
  time_.append(buffer_, duration);
  fmt::format_to(fmt::appender(buffer_),
                 ",\"args\":{{\"local_index\":{},\"phase\":{},\"epoch\":{},\"start_cycle\":{},\"end_cycle\":{},"
                 "\"kernel\":",
                 step.local_index, step.phase, step.epoch, sample.start_cycle, sample.end_cycle);
  zelk_text::append_json_string(buffer_, step.kernel);
  append_metadata(step.metadata);

  if (const std::string anomaly = anomaly_of(sample); !anomaly.empty()) {
    append(",\"anomaly\":");
    zelk_text::append_json_string(buffer_, anomaly);
    ++stats_.anomalies;
  }
  append("}}");
  ++stats_.events;
}

// Metadata names need not be unique, and a JSON object keeps one value per
// key in most readers: repeats are written as "name #2", "name #3", ...
void TraceWriter::append_metadata(std::span<const MetadataView> metadata) {
  append(",\"metadata\":{");
  seen_names_.clear();
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) append(",");
    const std::size_t occurrence = ++seen_names_[metadata[i].name];
    if (occurrence == 1) {
      zelk_text::append_json_string(buffer_, metadata[i].name);
    } else {
      zelk_text::append_json_string(buffer_, fmt::format("{} #{}", metadata[i].name, occurrence));
    }
    append(":");
    zelk_text::append_json_string(buffer_, metadata[i].value);
  }
  append("}");
}

// False once the stream has failed: there is no point in going on, and
// nothing more is written.
bool TraceWriter::flush_if_full() {
  if (buffer_.size() >= FLUSH_THRESHOLD_BYTES) flush();
  stopped_ = !out_;
  return !stopped_;
}

void TraceWriter::flush() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  buffer_.clear();
}

ChromeTraceSink::ChromeTraceSink(std::ostream& out)
    : writer_(std::make_unique<TraceWriter>(out, TraceWriter::SampleEvents::Written)) {}
ChromeTraceSink::~ChromeTraceSink() = default;

void ChromeTraceSink::start(const ProfileStart& profile) { writer_->start(profile); }
void ChromeTraceSink::start_tile(std::size_t index, std::size_t sample_count) {
  writer_->start_tile(index, sample_count);
}
void ChromeTraceSink::sample(const SampleView& sample) { writer_->sample(sample); }
void ChromeTraceSink::finish() { writer_->finish(); }
TraceExportStats ChromeTraceSink::stats() const { return writer_->stats(); }

TraceExportStats write_chrome_trace(const ProfileReport& report, std::ostream& out) {
  ChromeTraceSink sink(out);
  replay_report(report, sink);
  return sink.stats();
}

}  // namespace zelk_package
