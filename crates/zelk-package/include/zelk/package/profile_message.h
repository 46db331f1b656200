// A profile message read whole into memory and not yet decoded: the framing
// of ProfileReport::read on its own, for a caller that must know the message
// has arrived before it commits to anything (the trace export opens its
// output only then), or that decodes one message more than once.
#pragma once

#include <expected>
#include <memory>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

class MessageSegments;

class ProfileMessage {
 public:
  // Reads exactly one message from `input`, with ProfileReport::read's framing
  // errors (Capnp). Takes the stream over and releases it before returning, on
  // every path; bytes after the message are left unread. Never throws.
  static std::expected<ProfileMessage, PackageError> read(std::unique_ptr<InputStream> input);

  // The walk of ProfileReport::read into `sink` (profile_sink.h): its checks,
  // its memory budget and its errors, in its order. Never throws unless the
  // sink does; a std::bad_alloc from the sink becomes Capnp kind Overloaded.
  std::expected<void, PackageError> decode_into(ProfileSink& sink) const;

  ProfileMessage(ProfileMessage&& other) noexcept;
  ProfileMessage& operator=(ProfileMessage&& other) noexcept;
  ~ProfileMessage();

 private:
  explicit ProfileMessage(std::unique_ptr<MessageSegments> segments);

  friend std::expected<void, PackageError> decode_message(const ProfileMessage& message, ProfileSink& sink,
                                                          std::uint64_t system_limit);

  std::unique_ptr<MessageSegments> segments_;
};

}  // namespace zelk_package
