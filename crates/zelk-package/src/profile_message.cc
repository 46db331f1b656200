#include "zelk/package/profile_message.h"

#include <capnp/message.h>
#include <kj/exception.h>

#include <new>
#include <string>
#include <utility>

#include "capnp_error.h"
#include "profile_decoder.h"
#include "read_profile.h"
#include "report_budget.h"
#include "segment_reader.h"
#include "zelk/package/reader_options.h"

namespace zelk_package {
namespace {

// Cap'n Proto's exceptions and std::bad_alloc, from the framing, the walk or a
// sink, end here as Capnp errors.
template <typename Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error_from(exception)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        PackageError(CapnpError{CapnpErrorKind::Overloaded, "out of memory while reading the profile", {}, 0}));
  }
}

}  // namespace

ProfileMessage::ProfileMessage(std::unique_ptr<MessageSegments> segments) : segments_(std::move(segments)) {}
ProfileMessage::ProfileMessage(ProfileMessage&& other) noexcept = default;
ProfileMessage& ProfileMessage::operator=(ProfileMessage&& other) noexcept = default;
ProfileMessage::~ProfileMessage() = default;

std::expected<ProfileMessage, PackageError> ProfileMessage::read(std::unique_ptr<InputStream> input) {
  // Owned here, so the stream is gone before this returns whatever the
  // caller's ABI does with the parameter.
  std::unique_ptr<InputStream> stream = std::move(input);
  if (!stream) {
    return std::unexpected(PackageError(CapnpError{CapnpErrorKind::Failed, "no input stream", {}, 0}));
  }
  return guarded([&]() -> std::expected<ProfileMessage, PackageError> {
    auto segments = read_message_segments(*stream);
    stream.reset();
    if (!segments) {
      return std::unexpected(PackageError(std::move(segments.error())));
    }
    return ProfileMessage(std::make_unique<MessageSegments>(std::move(*segments)));
  });
}

std::expected<void, PackageError> ProfileMessage::decode_into(ProfileSink& sink) const {
  return decode_message(*this, sink, system_memory_limit());
}

std::expected<void, PackageError> decode_message(const ProfileMessage& message, ProfileSink& sink,
                                                 std::uint64_t system_limit) {
  return guarded([&]() -> std::expected<void, PackageError> {
    const MessageSegments& segments = *message.segments_;
    capnp::SegmentArrayMessageReader reader(segments.segments(), capnp_reader_options());
    ReportMemoryBudget budget = ReportMemoryBudget::for_message(segments.size_in_bytes(), system_limit);
    return decode_profile(reader, budget, sink);
  });
}

std::expected<void, PackageError> read_profile(std::unique_ptr<InputStream> input, ProfileSink& sink,
                                               std::uint64_t system_limit) {
  auto message = ProfileMessage::read(std::move(input));
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  return decode_message(*message, sink, system_limit);
}

std::expected<void, PackageError> read_profile_into(std::unique_ptr<InputStream> input, ProfileSink& sink) {
  return read_profile(std::move(input), sink, system_memory_limit());
}

}  // namespace zelk_package
