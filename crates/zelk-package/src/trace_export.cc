#include "zelk/package/trace_export.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zelk/exchange/topology.h"
#include "zelk/package/step_kind_names.h"
#include "zelk/text/json_string.h"

namespace zelk_package {
namespace {

// pid 0 is the idle task to trace viewers, so the card gets 1.
constexpr std::uint64_t CARD_PID = 1;
constexpr std::string_view CARD_NAME = "T880 card";
// Large enough that writes to the stream are few, small enough not to matter.
constexpr std::size_t FLUSH_THRESHOLD_BYTES = 64 * 1024;

constexpr std::string_view END_BELOW_START = "end cycle below start cycle";
constexpr std::string_view CLOCK_IS_ZERO = "clock_hz is 0";

std::uint64_t thread_id(std::uint32_t physical_tile) { return std::uint64_t{physical_tile} + 1; }

__extension__ using Uint128 = unsigned __int128;

// Beyond this the grid may be coarser than a cycle; only clocks above 10^18 Hz get there.
constexpr unsigned MAX_STEP_BITS = 40;

// Trace times are whole steps of 2^-bits microseconds, written as exact
// decimals. Viewers read them as doubles and add and subtract them; every
// value stays below 2^53 steps, so those sums are exact and a sample's
// ts + dur is the very double of the next sample's ts. The grid is the
// coarsest one finer than a cycle, so distinct cycles stay distinct. With
// clock_hz 0 there is no time: one cycle stands for one microsecond.
class TimeScale {
 public:
  explicit TimeScale(std::uint64_t clock_hz) : clock_hz_(clock_hz) {
    while (clock_hz_ != 0 && step_bits_ < MAX_STEP_BITS && (Uint128{1'000'000} << step_bits_) <= clock_hz_) {
      ++step_bits_;
    }
  }

  bool in_cycles() const { return clock_hz_ == 0; }

  // Rounded to nearest; at most 2^52 (one cycle per Hz of a 1 Hz clock).
  std::uint64_t steps(std::uint32_t cycles) const {
    if (in_cycles()) return cycles;
    const Uint128 scaled = (Uint128{cycles} * 1'000'000) << step_bits_;
    return static_cast<std::uint64_t>((scaled + clock_hz_ / 2) / clock_hz_);
  }

  // `steps` as the exact decimal of its value in the time unit: "0", "1.5", "0.00048828125".
  void append(fmt::memory_buffer& out, std::uint64_t steps) const {
    const std::uint64_t mask = (std::uint64_t{1} << step_bits_) - 1;
    fmt::format_to(fmt::appender(out), "{}", steps >> step_bits_);
    std::uint64_t fraction = steps & mask;
    if (fraction != 0) out.push_back('.');
    while (fraction != 0) {  // each digit is exact: a binary fraction has a finite decimal
      fraction *= 10;
      out.push_back(static_cast<char>('0' + (fraction >> step_bits_)));
      fraction &= mask;
    }
  }

 private:
  std::uint64_t clock_hz_;
  unsigned step_bits_ = 0;
};

class TraceWriter {
 public:
  TraceWriter(const ProfileReport& report, std::ostream& out) : report_(report), out_(out), time_(report.clock_hz) {}

  TraceExportStats write() {
    append("{\"traceEvents\":[\n");
    append_metadata_event(0, "process_name", "name", CARD_NAME);
    for (const std::uint32_t tile : distinct_tiles()) {
      append_thread_events(tile);
      if (!flush_if_full()) return stats_;
    }
    for (const TileProfile& tile : report_.tiles) {
      for (const CycleSample& sample : tile.samples) {
        append_sample_event(tile.physical_tile, sample);
        if (!flush_if_full()) return stats_;
      }
    }
    append("],\n\"displayTimeUnit\":\"ns\",\n\"otherData\":{");
    fmt::format_to(fmt::appender(buffer_), "\"clock_hz\":{},\"time_unit\":", report_.clock_hz);
    zelk_text::append_json_string(buffer_, time_.in_cycles() ? "cycles" : "microseconds");
    append(",\"time_step\":");
    time_.append(buffer_, 1);
    if (time_.in_cycles()) {
      append(",\"anomaly\":");
      zelk_text::append_json_string(buffer_, CLOCK_IS_ZERO);
    }
    append("}}\n");
    flush();
    return stats_;
  }

 private:
  std::vector<std::uint32_t> distinct_tiles() const {
    std::vector<std::uint32_t> tiles;
    tiles.reserve(report_.tiles.size());
    for (const TileProfile& tile : report_.tiles) tiles.push_back(tile.physical_tile);
    std::ranges::sort(tiles);
    tiles.erase(std::ranges::unique(tiles).begin(), tiles.end());
    return tiles;
  }

  void append(std::string_view text) { buffer_.append(text.data(), text.data() + text.size()); }

  void append_event_head(std::string_view phase, std::uint64_t tid) {
    fmt::format_to(fmt::appender(buffer_), "{{\"ph\":\"{}\",\"pid\":{},\"tid\":{},\"name\":", phase, CARD_PID, tid);
  }

  // Every event line but the first is preceded by a comma.
  void append_separator() {
    if (!first_event_) append(",\n");
    first_event_ = false;
  }

  void append_metadata_event(std::uint64_t tid, std::string_view name, std::string_view arg, std::string_view value) {
    append_separator();
    append_event_head("M", tid);
    zelk_text::append_json_string(buffer_, name);
    append(",\"args\":{");
    zelk_text::append_json_string(buffer_, arg);
    append(":");
    zelk_text::append_json_string(buffer_, value);
    append("}}");
  }

  void append_thread_events(std::uint32_t tile) {
    const bool on_card = tile < zelk_exchange::T880_TILE_COUNT;
    const std::string name = on_card
                                 ? fmt::format("tile {} (row {}, column {})", tile, tile / zelk_exchange::T880_COLUMNS,
                                               tile % zelk_exchange::T880_COLUMNS)
                                 : fmt::format("tile {} (not on the T880 card)", tile);
    append_metadata_event(thread_id(tile), "thread_name", "name", name);
    append_separator();
    append_event_head("M", thread_id(tile));
    fmt::format_to(fmt::appender(buffer_), "\"thread_sort_index\",\"args\":{{\"sort_index\":{}}}}}", tile);
  }

  void append_sample_event(std::uint32_t tile, const CycleSample& sample) {
    const ProfileStep& step = sample.step;
    const std::string_view kind = step_kind_name(step.kind);
    const std::string unknown_kind =
        kind.empty() ? fmt::format("step kind {} is outside the enumeration", static_cast<unsigned>(step.kind))
                     : std::string();
    const std::string_view category = kind.empty() ? std::string_view("unknown") : kind;
    const bool end_below_start = sample.end_cycle < sample.start_cycle;
    const std::uint64_t start = time_.steps(sample.start_cycle);
    const std::uint64_t duration = end_below_start ? 0 : time_.steps(sample.end_cycle) - start;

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

    std::string anomaly;
    const auto note = [&](std::string_view text) {
      if (!anomaly.empty()) anomaly += "; ";
      anomaly += text;
    };
    if (time_.in_cycles()) note(CLOCK_IS_ZERO);
    if (end_below_start) note(END_BELOW_START);
    if (!unknown_kind.empty()) note(unknown_kind);
    if (!anomaly.empty()) {
      append(",\"anomaly\":");
      zelk_text::append_json_string(buffer_, anomaly);
      ++stats_.anomalies;
    }
    append("}}");
    ++stats_.events;
  }

  // Metadata names need not be unique, and a JSON object keeps one value per
  // key in most readers: repeats are written as "name #2", "name #3", ...
  void append_metadata(const std::vector<ProfileMetadata>& metadata) {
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

  // False once the stream has failed: there is no point in going on.
  bool flush_if_full() {
    if (buffer_.size() >= FLUSH_THRESHOLD_BYTES) flush();
    return static_cast<bool>(out_);
  }

  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

  const ProfileReport& report_;
  std::ostream& out_;
  TimeScale time_;
  fmt::memory_buffer buffer_;
  bool first_event_ = true;
  std::unordered_map<std::string_view, std::size_t> seen_names_;
  TraceExportStats stats_;
};

}  // namespace

TraceExportStats write_chrome_trace(const ProfileReport& report, std::ostream& out) {
  return TraceWriter(report, out).write();
}

}  // namespace zelk_package
