#include "zelk/package/profile_report.h"

#include <capnp/message.h>

#include <new>

#include "capnp_error.h"
#include "read_profile.h"
#include "segment_reader.h"
#include "zelk/package/reader_options.h"

namespace zelk_package {

std::expected<ProfileReport, PackageError> read_profile(std::unique_ptr<InputStream> input, ReportMemoryBudget budget) {
  // Owned here, so the stream is gone before this returns whatever the caller's
  // ABI does with the parameter. Declared before the message: the segments may
  // point into the stream's mapping.
  std::unique_ptr<InputStream> stream = std::move(input);
  if (!stream) {
    return std::unexpected(PackageError(CapnpError{CapnpErrorKind::Failed, "no input stream", {}, 0}));
  }
  const capnp::ReaderOptions options = capnp_reader_options();
  std::expected<ProfileReport, PackageError> result = [&]() -> std::expected<ProfileReport, PackageError> {
    try {
      auto segments = read_message_segments(*stream);
      if (!segments) {
        return std::unexpected(PackageError(std::move(segments.error())));
      }
      capnp::SegmentArrayMessageReader message(segments->segments(), options);
      // Only a stream that showed its bytes can take them back.
      ReleaseDecoded release_decoded;
      if (segments->in_view()) {
        release_decoded = [&stream](std::span<const std::byte> bytes) { stream->release_viewed(bytes); };
      }
      return decode_profile(message, budget, release_decoded);
    } catch (const kj::Exception& exception) {
      return std::unexpected(PackageError(capnp_error_from(exception)));
    } catch (const std::bad_alloc&) {
      return std::unexpected(
          PackageError(CapnpError{CapnpErrorKind::Overloaded, "out of memory while reading the message", {}, 0}));
    }
  }();
  stream.reset();
  return result;
}

std::expected<ProfileReport, PackageError> ProfileReport::read(std::unique_ptr<InputStream> input) {
  return read_profile(std::move(input), ReportMemoryBudget::physical_memory());
}

}  // namespace zelk_package
