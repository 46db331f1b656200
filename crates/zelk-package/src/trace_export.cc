#include "zelk/package/trace_export.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trace_writer.h"
#include "zelk/exchange/topology.h"
#include "zelk/package/sample_cycles.h"
#include "zelk/package/step_kind_names.h"
#include "zelk/text/json_string.h"
#include "zelk/text/quoted.h"
#include "zelk/text/values.h"

namespace zelk_package {
namespace {

// pid 0 is the idle task to trace viewers, so the card gets 1.
constexpr std::uint64_t CARD_PID = 1;
constexpr std::string_view CARD_NAME = "T880 card";
// Large enough that writes to the stream are few, small enough not to matter.
constexpr std::size_t FLUSH_THRESHOLD_BYTES = 64 * 1024;

constexpr std::string_view CLOCK_IS_ZERO = "clock_hz is 0";

std::uint64_t thread_id(std::uint32_t physical_tile) { return std::uint64_t{physical_tile} + 1; }

// A tile as a person looks for it: its physical number and place on the card.
std::string track_name(std::uint32_t tile) {
  if (tile >= zelk_exchange::T880_TILE_COUNT) return fmt::format("tile {} (not on the T880 card)", tile);
  return fmt::format("tile {} (row {}, column {})", tile, tile / zelk_exchange::T880_COLUMNS,
                     tile % zelk_exchange::T880_COLUMNS);
}

std::string_view category_of(ProfileStepKind kind) {
  const std::string_view name = step_kind_name(kind);
  return name.empty() ? std::string_view("unknown") : name;
}

// Viewers colour and label by name, so the kind leads it.
std::string event_name(const StepView& step) {
  const std::string_view category = category_of(step.kind);
  return step.operation.empty() ? std::string(category) : fmt::format("{}: {}", category, step.operation);
}

// Reserved colours of the trace-event format, one family per kind: compute
// green, exchange blue, synchronization orange, idle grey.
std::string_view colour_of(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Compute: return "thread_state_running";
    case ProfileStepKind::Exchange: return "thread_state_runnable";
    case ProfileStepKind::Synchronization: return "thread_state_iowait";
    case ProfileStepKind::Idle: return "thread_state_sleeping";
  }
  return "bad";
}

// "0-63,100" from the kept tiles' numbers, ascending.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_of(const std::vector<std::uint32_t>& sorted) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const std::uint32_t tile : sorted) {
    if (!ranges.empty() && ranges.back().second + std::uint64_t{1} == tile) {
      ranges.back().second = tile;
    } else {
      ranges.emplace_back(tile, tile);
    }
  }
  return ranges;
}

constexpr std::uint64_t MIB = 1024 * 1024;

// A size in the words of the warning: `mib` whole MiB from 1 MiB up, the
// bytes below.
std::string size_text(std::uint64_t bytes, std::uint64_t mib) {
  return bytes < MIB ? fmt::format("{} bytes", bytes) : fmt::format("{} MiB", mib);
}

}  // namespace

bool TraceCut::keeps_tile(std::uint32_t physical_tile) const {
  if (!tiles) return true;
  const auto after =
      std::ranges::upper_bound(*tiles, physical_tile, {}, &std::pair<std::uint32_t, std::uint32_t>::first);
  return after != tiles->begin() && physical_tile <= std::prev(after)->second;
}

bool TraceCut::keeps_sample(std::uint32_t start_cycle, std::uint32_t end_cycle) const {
  if (!cycles) return true;
  // The cycles a sample covers are start .. start + length - 1, the length
  // counted as sample_cycles.h does (a wrapped sample runs past 2^32, where
  // the trace draws it); one that ends where it starts covers its start alone.
  const std::uint32_t length = sample_cycles(start_cycle, end_cycle);
  const std::uint64_t last = std::uint64_t{start_cycle} + (length == 0 ? 0 : length - 1);
  return start_cycle < cycles->second && last >= cycles->first;
}

std::expected<TraceCut, std::string> parse_tile_list(std::string_view text) {
  // Any 32-bit physical number: a profile may hold tiles beyond the card
  // (diff and heatmap name them), and a cut must reach them. As many as a
  // card has tiles, which also bounds the list's expansion.
  auto ids = zelk_text::parse_id_list(text, "tile", UINT32_MAX, zelk_exchange::T880_TILE_COUNT);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::ranges::sort(*ids);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const std::uint32_t id : *ids) {
    if (!ranges.empty() && id == std::uint64_t{ranges.back().second} + 1) {
      ranges.back().second = id;
    } else {
      ranges.emplace_back(id, id);
    }
  }
  return TraceCut{.tiles = std::move(ranges), .cycles = std::nullopt};
}

std::expected<TraceCut, std::string> parse_cycle_window(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::string("expected FROM:TO in cycles, such as 0:100000"));
  const auto end_of = [&](std::string_view name, std::string_view digits,
                          std::uint64_t left_out) -> std::expected<std::uint64_t, std::string> {
    if (digits.empty()) return left_out;
    auto number = zelk_text::parse_whole_number(digits, 0, UINT32_MAX);
    if (!number)
      return std::unexpected(fmt::format("{} {}: {}", name, zelk_text::quoted_argument(digits), number.error()));
    return *number;
  };
  const auto from = end_of("FROM", text.substr(0, colon), 0);
  if (!from) return std::unexpected(from.error());
  // TO is exclusive, so the open end lies past the counter's last cycle.
  const auto to = end_of("TO", text.substr(colon + 1), std::uint64_t{UINT32_MAX} + 1);
  if (!to) return std::unexpected(to.error());
  if (*to <= *from) return std::unexpected(std::string("the window holds no cycle: TO must lie above FROM"));
  return TraceCut{.tiles = std::nullopt, .cycles = std::pair{*from, *to}};
}

std::string format_tile_list(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  std::string text;
  for (const auto& [low, high] : ranges) {
    if (!text.empty()) text += ',';
    text += low == high ? fmt::format("{}", low) : fmt::format("{}-{}", low, high);
  }
  return text;
}

std::optional<std::string> oversize_warning(const TraceExportStats& stats, const TraceOptions& options,
                                            bool tiles_given) {
  if (!stats.fitting_tiles) return std::nullopt;
  // The trace's size rounds up (512.1 MiB is over a limit of 512 MiB: 513),
  // the limit to the nearest MiB (the panel's 536870888 bytes: 512); where
  // the two would read the same, both are told in bytes.
  const std::uint64_t limit = options.viewer_max_bytes;
  std::string trace_size = size_text(stats.bytes, (stats.bytes + MIB - 1) / MIB);
  std::string limit_size = size_text(limit, (limit + MIB / 2) / MIB);
  if (trace_size == limit_size) {
    trace_size = fmt::format("{} bytes", stats.bytes);
    limit_size = fmt::format("{} bytes", limit);
  }
  std::string text =
      fmt::format("the trace is {}; Chromium's Performance panel opens at most {}: ", trace_size, limit_size);
  if (stats.fitting_tiles->empty()) {
    text += "not even its first tile fits, add --cycles FROM:TO";
  } else {
    text += fmt::format("{} --tiles {}", tiles_given ? "narrow it to" : "add", format_tile_list(*stats.fitting_tiles));
  }
  return text;
}

TraceOutput::TraceOutput(std::ostream& out, const TraceOptions& options)
    : out_(out), options_(options), time_(0, true) {}

TraceOutput::~TraceOutput() = default;

void TraceOutput::begin(const ProfileStart& profile) {
  clock_hz_ = profile.clock_hz;
  time_ = TimeScale(profile.clock_hz, options_.time_base == TraceTimeBase::Cycles);
  tiles_.resize(profile.tiles.size());
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i] = profile.tiles[i];
}

bool TraceOutput::enter_tile(std::size_t index) {
  tile_ = tiles_[index];
  tile_kept_ = options_.cut.keeps_tile(tile_);
  return tile_kept_ && !stopped_;
}

bool TraceOutput::keeps(const SampleView& sample) const {
  return !stopped_ && tile_kept_ && options_.cut.keeps_sample(sample.start_cycle, sample.end_cycle);
}

void TraceOutput::start_chrome() {
  append("{\"traceEvents\":[\n");
  append_metadata_event(0, "process_name", "name", CARD_NAME);
  // Threads are named and sorted once each, before any sample: duplicate tile
  // entries share one thread.
  std::vector<std::uint32_t> distinct = tiles_;
  std::ranges::sort(distinct);
  distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
  for (const std::uint32_t tile : distinct) {
    if (!options_.cut.keeps_tile(tile)) continue;
    const std::size_t before = buffer_.size();
    append_thread_events(tile);
    tile_bytes_[tile] += buffer_.size() - before;
    if (!flush_if_full()) return;
  }
}

void TraceOutput::enter_chrome_tile() { current_tile_bytes_ = &tile_bytes_[tile_]; }

void TraceOutput::finish_chrome() {
  if (stopped_) return;
  append("],\n");
  // Only the real axis is worth a unit of display: cycles read best as the viewer's microseconds.
  if (options_.time_base == TraceTimeBase::Real) append("\"displayTimeUnit\":\"ns\",\n");
  fmt::format_to(fmt::appender(buffer_), "\"otherData\":{{\"clock_hz\":{},\"time_base\":", clock_hz_);
  zelk_text::append_json_string(buffer_, options_.time_base == TraceTimeBase::Cycles ? "cycles" : "real");
  append(",\"time_unit\":");
  zelk_text::append_json_string(buffer_, time_.in_cycles() ? "cycles" : "microseconds");
  append(",\"time_step\":");
  time_.append(buffer_, 1);
  append(",\"cycle_zero_ts\":");
  time_.append(buffer_, time_.lead());
  if (clock_missing()) {
    append(",\"anomaly\":");
    zelk_text::append_json_string(buffer_, CLOCK_IS_ZERO);
  }
  append("}}\n");
  const std::uint64_t total = flushed_bytes_ + buffer_.size();
  flush();
  if (total > options_.viewer_max_bytes) fill_fitting_tiles(total);
}

void TraceOutput::start_speedscope() {
  append("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"exporter\":\"zelk-profile\",");
  append("\"name\":");
  zelk_text::append_json_string(buffer_, CARD_NAME);
  append(",\"profiles\":[\n");
}

void TraceOutput::open_speedscope_profile() {
  append_separator();
  append("{\"type\":\"evented\",\"name\":");
  zelk_text::append_json_string(buffer_, track_name(tile_));
  append(time_.in_cycles() ? ",\"unit\":\"none\",\"events\":[" : ",\"unit\":\"microseconds\",\"events\":[");
  profile_open_ = true;
  profile_has_events_ = false;
  profile_start_ = time_.lead();
  profile_end_ = time_.lead();
}

void TraceOutput::close_speedscope_profile() {
  if (!profile_open_ || stopped_) return;
  append("],\"startValue\":");
  time_.append(buffer_, profile_start_);
  append(",\"endValue\":");
  time_.append(buffer_, profile_end_);
  append("}");
  profile_open_ = false;
}

void TraceOutput::finish_speedscope() {
  if (stopped_) return;
  append("],\n\"shared\":{\"frames\":[");
  for (std::size_t i = 0; i < frame_names_.size(); ++i) {
    append(i == 0 ? "\n{\"name\":" : ",\n{\"name\":");
    zelk_text::append_json_string(buffer_, frame_names_[i]);
    append("}");
  }
  append("]}}\n");
  flush();
}

TraceExportStats TraceOutput::stats() const {
  TraceExportStats stats = stats_;
  stats.bytes = flushed_bytes_ + buffer_.size();
  return stats;
}

// The first tiles, by physical number, whose events and threads fit beside
// what every trace holds.
void TraceOutput::fill_fitting_tiles(std::uint64_t total) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> tiles(tile_bytes_.begin(), tile_bytes_.end());
  std::ranges::sort(tiles);
  std::uint64_t size = total;
  for (const auto& tile : tiles) size -= tile.second;
  std::vector<std::uint32_t> fitting;
  for (const auto& [tile, bytes] : tiles) {
    if (size + bytes > options_.viewer_max_bytes) break;
    size += bytes;
    fitting.push_back(tile);
  }
  stats_.fitting_tiles = ranges_of(fitting);
}

bool TraceOutput::clock_missing() const { return options_.time_base == TraceTimeBase::Real && clock_hz_ == 0; }

void TraceOutput::append(std::string_view text) { buffer_.append(text.data(), text.data() + text.size()); }

// Its format compiled: it runs once for every event of a trace.
void TraceOutput::append_event_head(std::string_view phase, std::uint64_t tid) {
  fmt::format_to(fmt::appender(buffer_), FMT_COMPILE("{{\"ph\":\"{}\",\"pid\":{},\"tid\":{},\"name\":"), phase,
                 CARD_PID, tid);
}

// Every event line but the first is preceded by a comma.
void TraceOutput::append_separator() {
  if (!first_event_) append(",\n");
  first_event_ = false;
}

void TraceOutput::append_metadata_event(std::uint64_t tid, std::string_view name, std::string_view arg,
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

// The Performance panel appends " (TID)" to a thread's name: ending the name
// in "thread" makes that read as the thread's number, not the tile's.
void TraceOutput::append_thread_events(std::uint32_t tile) {
  append_metadata_event(thread_id(tile), "thread_name", "name", track_name(tile) + ", thread");
  append_separator();
  append_event_head("M", thread_id(tile));
  fmt::format_to(fmt::appender(buffer_), "\"thread_sort_index\",\"args\":{{\"sort_index\":{}}}}}", tile);
}

// What the args of a sample's event say is wrong with it, if anything.
std::string TraceOutput::anomaly_of(const SampleView& sample) const {
  std::string anomaly;
  const auto note = [&](std::string_view text) {
    if (!anomaly.empty()) anomaly += "; ";
    anomaly += text;
  };
  if (clock_missing()) note(CLOCK_IS_ZERO);
  if (sample_wrapped(sample.start_cycle, sample.end_cycle)) note(WRAPPED_SAMPLE_NOTE);
  if (step_kind_name(sample.step.kind).empty()) {
    note(fmt::format("step kind {} is outside the enumeration", static_cast<unsigned>(sample.step.kind)));
  }
  return anomaly;
}

// A wrapped sample ends past 2^32 on the trace's axis, so that it lasts what
// sample_cycles.h counts.
TraceOutput::Span TraceOutput::span_of(const SampleView& sample) const {
  const std::uint64_t start = time_.steps(sample.start_cycle);
  const std::uint64_t end =
      time_.steps(std::uint64_t{sample.start_cycle} + sample_cycles(sample.start_cycle, sample.end_cycle));
  return Span{.start = time_.lead() + start, .duration = end - start};
}

void TraceOutput::count_sample_event(const SampleView& sample) {
  if (!anomaly_of(sample).empty()) ++stats_.anomalies;
  ++stats_.events;
}

void TraceOutput::append_chrome_event(const SampleView& sample) {
  const StepView& step = sample.step;
  const Span span = span_of(sample);
  const std::size_t before = buffer_.size();

  append_separator();
  append_event_head("X", thread_id(tile_));
  // event_name() without a string made for every event.
  event_name_.assign(category_of(step.kind));
  if (!step.operation.empty()) {
    event_name_ += ": ";
    event_name_ += step.operation;
  }
  zelk_text::append_json_string(buffer_, event_name_);
  append(",\"cat\":");
  zelk_text::append_json_string(buffer_, category_of(step.kind));
  append(",\"cname\":");
  zelk_text::append_json_string(buffer_, colour_of(step.kind));
  append(",\"ts\":");
  time_.append(buffer_, span.start);
  append(",\"dur\":");
  time_.append(buffer_, span.duration);
  fmt::format_to(fmt::appender(buffer_),
                 FMT_COMPILE(",\"args\":{{\"local_index\":{},\"phase\":{},\"epoch\":{},\"start_cycle\":{},"
                             "\"end_cycle\":{},\"kernel\":"),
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
  *current_tile_bytes_ += buffer_.size() - before;
}

// An open and a close of the sample's frame, no earlier than the last close
// on the tile: speedscope refuses events that go back in time.
void TraceOutput::append_speedscope_events(const SampleView& sample) {
  const Span span = span_of(sample);
  const std::uint64_t open = std::max(span.start, profile_end_);
  const std::uint64_t close = std::max(span.start + span.duration, open);
  std::string name = event_name(sample.step);
  auto frame = frames_.find(name);
  if (frame == frames_.end()) {
    frame = frames_.emplace(name, frame_names_.size()).first;
    frame_names_.push_back(std::move(name));
  }
  if (profile_has_events_) append(",");
  if (!profile_has_events_) profile_start_ = open;
  profile_has_events_ = true;
  fmt::format_to(fmt::appender(buffer_), "\n{{\"type\":\"O\",\"frame\":{},\"at\":", frame->second);
  time_.append(buffer_, open);
  fmt::format_to(fmt::appender(buffer_), "}},{{\"type\":\"C\",\"frame\":{},\"at\":", frame->second);
  time_.append(buffer_, close);
  append("}");
  profile_end_ = close;
  if (!anomaly_of(sample).empty()) ++stats_.anomalies;
  ++stats_.events;
}

// Metadata names need not be unique, and a JSON object keeps one value per
// key in most readers: repeats are written as "name #2", "name #3", ...
void TraceOutput::append_metadata(std::span<const MetadataView> metadata) {
  // A step's few entries are counted by looking back, which costs no
  // allocation; a long list by name.
  constexpr std::size_t LOOKED_BACK = 8;
  const auto occurrence_of = [&](std::size_t i) -> std::size_t {
    if (metadata.size() > LOOKED_BACK) return ++seen_names_[metadata[i].name];
    return 1 + static_cast<std::size_t>(
                   std::count_if(metadata.begin(), metadata.begin() + static_cast<std::ptrdiff_t>(i),
                                 [&](const MetadataView& entry) { return entry.name == metadata[i].name; }));
  };
  append(",\"metadata\":{");
  if (metadata.size() > LOOKED_BACK) seen_names_.clear();
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) append(",");
    const std::size_t occurrence = occurrence_of(i);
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

// There is no point in going on once the stream has failed.
bool TraceOutput::flush_if_full() {
  if (buffer_.size() >= FLUSH_THRESHOLD_BYTES) flush();
  stopped_ = !out_;
  return !stopped_;
}

void TraceOutput::flush() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  flushed_bytes_ += buffer_.size();
  buffer_.clear();
}

ChromeTraceSink::ChromeTraceSink(std::ostream& out, const TraceOptions& options)
    : output_(std::make_unique<TraceOutput>(out, options)) {}
ChromeTraceSink::~ChromeTraceSink() = default;

void ChromeTraceSink::start(const ProfileStart& profile) {
  output_->begin(profile);
  output_->start_chrome();
}
void ChromeTraceSink::start_tile(std::size_t index, std::size_t) {
  if (output_->enter_tile(index)) output_->enter_chrome_tile();
}
void ChromeTraceSink::sample(const SampleView& sample) {
  if (!output_->keeps(sample)) return;
  output_->append_chrome_event(sample);
  output_->flush_if_full();
}
void ChromeTraceSink::end_tile(std::uint32_t) {}
void ChromeTraceSink::finish() { output_->finish_chrome(); }
TraceExportStats ChromeTraceSink::stats() const { return output_->stats(); }

SpeedscopeTraceSink::SpeedscopeTraceSink(std::ostream& out, const TraceOptions& options)
    : output_(std::make_unique<TraceOutput>(out, options)) {}
SpeedscopeTraceSink::~SpeedscopeTraceSink() = default;

void SpeedscopeTraceSink::start(const ProfileStart& profile) {
  output_->begin(profile);
  output_->start_speedscope();
}
void SpeedscopeTraceSink::start_tile(std::size_t index, std::size_t) {
  if (output_->enter_tile(index)) output_->open_speedscope_profile();
}
void SpeedscopeTraceSink::sample(const SampleView& sample) {
  if (!output_->keeps(sample)) return;
  output_->append_speedscope_events(sample);
  output_->flush_if_full();
}
void SpeedscopeTraceSink::end_tile(std::uint32_t) { output_->close_speedscope_profile(); }
void SpeedscopeTraceSink::finish() { output_->finish_speedscope(); }
TraceExportStats SpeedscopeTraceSink::stats() const { return output_->stats(); }

std::unique_ptr<TraceSink> make_trace_sink(std::ostream& out, const TraceOptions& options) {
  if (options.format == TraceFormat::Speedscope) return std::make_unique<SpeedscopeTraceSink>(out, options);
  return std::make_unique<ChromeTraceSink>(out, options);
}

TraceExportStats write_trace(const ProfileReport& report, std::ostream& out, const TraceOptions& options) {
  const auto sink = make_trace_sink(out, options);
  replay_report(report, *sink);
  return sink->stats();
}

}  // namespace zelk_package
