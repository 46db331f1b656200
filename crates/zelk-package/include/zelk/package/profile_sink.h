// Decoding a profile once, handing what is decoded to a sink that keeps what
// it needs: ProfileReport::read's sink keeps everything; a summary may keep a
// few counters and never hold the report.
//
// The walk reads the message in the order ProfileReport::read documents and
// makes every check it makes (schema version, every pointer, UTF-8 of every
// text, step kinds), so a sink sees only values that passed them, and the read
// fails with exactly the error ProfileReport::read would return. What a sink
// has received before a failure belongs to a profile that does not read: the
// caller drops it.
//
// Calls, in order:
//   start(profile)                        once, after the version check
//   for each tile, in list order:
//     start_tile(index, sample_count)
//     sample(sample)                      once per sample, in list order
//     end_tile(physical_tile)
//   finish()                              once, when every tile has read
//
// Views point into the message and are valid only during the call that hands
// them over; a sink that keeps a text copies it.
//
// replay_report() makes the same calls from a report already read, so that a
// view of a profile (the tool's summary, trace and heatmap) is one sink whether
// it is fed from a file or from a ProfileReport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_report.h"

namespace zelk_package {

struct MetadataView {
  std::string_view name;
  std::string_view value;
};

struct StepView {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string_view operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string_view kernel;
  std::span<const MetadataView> metadata;
};

struct SampleView {
  StepView step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

// The physical tile numbers of the tile list, in list order, readable during
// start(): for a sink that needs them before the samples (to name one trace
// thread per tile, say). Reading one cannot fail.
class TileNumbers {
 public:
  using Reader = std::uint32_t (*)(const void* list, std::size_t index);

  TileNumbers(const void* list, std::size_t size, Reader reader) : list_(list), size_(size), reader_(reader) {}

  std::size_t size() const { return size_; }
  std::uint32_t operator[](std::size_t index) const { return reader_(list_, index); }

 private:
  const void* list_;
  std::size_t size_;
  Reader reader_;
};

struct ProfileStart {
  std::uint32_t schema_version = 0;  // one of the accepted versions; 0 from replay_report()
  std::uint64_t clock_hz = 0;
  TileNumbers tiles;
};

class ProfileSink {
 public:
  virtual ~ProfileSink() = default;

  virtual void start(const ProfileStart& profile) { static_cast<void>(profile); }
  virtual void start_tile(std::size_t index, std::size_t sample_count) {
    static_cast<void>(index);
    static_cast<void>(sample_count);
  }
  virtual void sample(const SampleView& sample) = 0;
  virtual void end_tile(std::uint32_t physical_tile) { static_cast<void>(physical_tile); }
  virtual void finish() {}

 protected:
  ProfileSink() = default;
  ProfileSink(const ProfileSink&) = default;
  ProfileSink& operator=(const ProfileSink&) = default;
};

// ProfileReport::read with `sink` in place of the report: the same stream
// handling, checks and errors, and the same check of the message's memory
// before it is taken. The report's memory budget does not apply, as no report
// is built; the walk is bounded by 16 times the message's size plus 64 KiB of
// the report it would make (a message whose lists are shared or empty-sized
// so that its walk would not end is refused as Overloaded), and the sink
// bounds what it keeps itself. Never throws unless the sink does; a
// std::bad_alloc from the sink becomes Capnp kind Overloaded.
std::expected<void, PackageError> read_profile_into(std::unique_ptr<InputStream> input, ProfileSink& sink);

// Hands `report` to `sink` in the order above, as if it were being read.
// Nothing is checked: a hand-built report may hold a step kind outside the
// enumeration or texts that are not UTF-8, and the sink gets them as they are.
void replay_report(const ProfileReport& report, ProfileSink& sink);

}  // namespace zelk_package
