#include "zelk/package/profile_report.h"

#include <capnp/message.h>
#include <kj/exception.h>

#include <new>

#include "capnp_error.h"
#include "profile_decoder.h"
#include "read_profile.h"
#include "report_budget.h"
#include "segment_reader.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/reader_options.h"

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
  std::vector<CycleSample>* samples_ = nullptr;
};

CapnpError overloaded(std::string extra) { return CapnpError{CapnpErrorKind::Overloaded, std::move(extra), {}, 0}; }

}  // namespace

std::expected<void, PackageError> read_profile(std::unique_ptr<InputStream> input, ProfileSink& sink,
                                               std::uint64_t system_limit) {
  // Owned here, so the stream is gone before this returns whatever the
  // caller's ABI does with the parameter.
  std::unique_ptr<InputStream> stream = std::move(input);
  if (!stream) {
    return std::unexpected(PackageError(CapnpError{CapnpErrorKind::Failed, "no input stream", {}, 0}));
  }
  const capnp::ReaderOptions options = capnp_reader_options();
  try {
    auto segments = read_message_segments(*stream);
    stream.reset();
    if (!segments) {
      return std::unexpected(PackageError(std::move(segments.error())));
    }
    capnp::SegmentArrayMessageReader message(segments->segments(), options);
    ReportMemoryBudget budget = ReportMemoryBudget::for_message(segments->size_in_bytes(), system_limit);
    return decode_profile(message, budget, sink);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error_from(exception)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError(overloaded("out of memory while reading the profile")));
  }
}

std::expected<ProfileReport, PackageError> read_report(std::unique_ptr<InputStream> input, std::uint64_t system_limit) {
  ReportBuilder builder;
  if (auto read = read_profile(std::move(input), builder, system_limit); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return builder.take();
}

std::expected<void, PackageError> read_profile_into(std::unique_ptr<InputStream> input, ProfileSink& sink) {
  return read_profile(std::move(input), sink, system_memory_limit());
}

std::expected<ProfileReport, PackageError> ProfileReport::read(std::unique_ptr<InputStream> input) {
  return read_report(std::move(input), system_memory_limit());
}

}  // namespace zelk_package
