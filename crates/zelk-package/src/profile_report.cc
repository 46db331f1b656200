#include "zelk/package/profile_report.h"

#include <string>
#include <utility>

#include "read_profile.h"
#include "report_budget.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {
namespace {

// The sink that keeps everything: every container is reserved from the count
// the message gives, so each list is one allocation of its final size.
class ReportBuilder final : public ProfileSink {
 public:
  void start(const ProfileStart& profile) override {
    report_.clock_hz = profile.clock_hz;
    report_.tiles.reserve(profile.tiles.size());
  }

  void start_tile(std::size_t, std::size_t sample_count) override {
    samples_ = &report_.tiles.emplace_back().samples;
    samples_->reserve(sample_count);
  }

  void sample(const SampleView& in) override {
    CycleSample& out = samples_->emplace_back();
    out.step.local_index = in.step.local_index;
    out.step.phase = in.step.phase;
    out.step.epoch = in.step.epoch;
    // Made at their exact size: assign() on an empty string would give a long
    // text twice the inline capacity, 48 bytes of heap for a 20-byte name.
    out.step.operation = std::string(in.step.operation);
    out.step.kind = in.step.kind;
    out.step.kernel = std::string(in.step.kernel);
    if (!in.step.metadata.empty()) {
      out.step.metadata.reserve(in.step.metadata.size());
      for (const MetadataView& entry : in.step.metadata) {
        out.step.metadata.push_back(ProfileMetadata{std::string(entry.name), std::string(entry.value)});
      }
    }
    out.start_cycle = in.start_cycle;
    out.end_cycle = in.end_cycle;
  }

  void end_tile(std::uint32_t physical_tile) override { report_.tiles.back().physical_tile = physical_tile; }

  ProfileReport take() { return std::move(report_); }

 private:
  ProfileReport report_;
  ReportList<CycleSample>* samples_ = nullptr;
};

std::expected<ProfileReport, PackageError> decode_report(const ProfileMessage& message,
                                                         const MemoryHeadroom& headroom) {
  ReportBuilder builder;
  if (auto read = decode_message(message, builder, headroom); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return builder.take();
}

}  // namespace

std::expected<ProfileReport, PackageError> read_report(std::unique_ptr<InputStream> input,
                                                       const MemoryHeadroom& report_headroom,
                                                       const std::optional<MemoryHeadroom>& message_headroom) {
  // Not value_or(): that would ask the system all the same.
  auto message =
      read_message(std::move(input), message_headroom ? *message_headroom : memory_headroom(), MessageHolding::Memory);
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  return decode_report(*message, report_headroom);
}

std::expected<ProfileReport, PackageError> ProfileReport::read(std::unique_ptr<InputStream> input) {
  auto message = read_message(std::move(input), memory_headroom(), MessageHolding::Memory);
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  // Asked once the message is in memory, so that it counts against what is left.
  return decode_report(*message, memory_headroom());
}

}  // namespace zelk_package
