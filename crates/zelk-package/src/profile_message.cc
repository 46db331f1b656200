#include "zelk/package/profile_message.h"

#include <capnp/message.h>
#include <kj/exception.h>

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "capnp_error.h"
#include "message_words.h"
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
    return std::unexpected(out_of_memory_error());
  }
}

}  // namespace

ProfileMessage::ProfileMessage(std::unique_ptr<MessageSegments> segments) : segments_(std::move(segments)) {}
ProfileMessage::ProfileMessage(ProfileMessage&& other) noexcept = default;
ProfileMessage& ProfileMessage::operator=(ProfileMessage&& other) noexcept = default;
ProfileMessage::~ProfileMessage() = default;

std::expected<ProfileMessage, PackageError> read_message(std::unique_ptr<InputStream> input,
                                                         const MemoryHeadroom& headroom, MessageHolding holding) {
  // Owned here, so the stream is gone before this returns whatever the
  // caller's ABI does with the parameter.
  std::unique_ptr<InputStream> stream = std::move(input);
  if (!stream) {
    return std::unexpected(PackageError(framing_error("no input stream")));
  }
  return guarded([&]() -> std::expected<ProfileMessage, PackageError> {
    auto segments = read_message_segments(*stream, headroom, holding == MessageHolding::InFileOrMemory);
    // A file that changed while it was read gives that as its error, whatever
    // the bytes looked like: they may be a mix of two files.
    const bool changed = stream->changed_since_opened();
    if (changed || !segments || !segments->in_file()) {
      stream.reset();
    }
    if (changed) {
      return std::unexpected(PackageError(make_error_code(ReadError::ChangedWhileRead)));
    }
    if (!segments) {
      return std::unexpected(PackageError(std::move(segments.error())));
    }
    if (segments->in_file()) {
      segments->keep_file(std::move(stream));
    }
    return ProfileMessage(std::make_unique<MessageSegments>(std::move(*segments)));
  });
}

std::expected<ProfileMessage, PackageError> ProfileMessage::read(std::unique_ptr<InputStream> input) {
  return read_message(std::move(input), memory_headroom());
}

std::expected<void, PackageError> ProfileMessage::decode_into(ProfileSink& sink) const {
  return decode_message(*this, sink, std::nullopt);
}

std::expected<void, PackageError> decode_message(const ProfileMessage& message, ProfileSink& sink,
                                                 const std::optional<MemoryHeadroom>& report_headroom) {
  MessageSegments& segments = *message.segments_;
  auto decoded = guarded([&]() -> std::expected<void, PackageError> {
    std::optional<MessageWords> words;
    if (segments.in_file()) {
      words.emplace(segments.file_descriptor(), segments.file_offset(), segments.segment_sizes());
    } else {
      words.emplace(segments.segments());
    }
    ReportMemoryBudget budget = report_headroom
                                    ? ReportMemoryBudget::for_report(segments.size_in_bytes(), *report_headroom)
                                    : ReportMemoryBudget::for_walk(segments.size_in_bytes());
    return decode_profile(*words, budget, sink);
  });
  // A message left in its file is read as it is decoded: a file that changed
  // meanwhile is refused, whatever the decode made of it.
  if (auto changed = segments.changed_since_opened()) {
    return std::unexpected(std::move(*changed));
  }
  return decoded;
}

std::expected<void, PackageError> read_profile_into(std::unique_ptr<InputStream> input, ProfileSink& sink) {
  auto message = ProfileMessage::read(std::move(input));
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  return message->decode_into(sink);
}

}  // namespace zelk_package
