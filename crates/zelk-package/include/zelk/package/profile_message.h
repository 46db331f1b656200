// A profile message read whole into memory and not yet decoded: the framing
// of ProfileReport::read on its own, for a caller that must know the message
// has arrived before it commits to anything (the trace export opens its
// output only then), or that decodes one message more than once.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

class MessageSegments;
struct MemoryHeadroom;
enum class MessageHolding;

class ProfileMessage {
 public:
  // Reads exactly one message from `input`, with ProfileReport::read's framing
  // errors (Capnp), its memory check before the message is taken (Capnp kind
  // Overloaded) and its refusal of a file that changed while it was read (Io,
  // ReadError::ChangedWhileRead). Takes the stream over and releases it before
  // returning, on every path, but for a regular file whose message is left
  // there to be read as it is decoded (segment_reader.h): that one stays open
  // until the message is destroyed, its offset past the message. Bytes after
  // the message are left unread. Never throws.
  static std::expected<ProfileMessage, PackageError> read(std::unique_ptr<InputStream> input);

  // The walk of ProfileReport::read into `sink` (profile_sink.h): its checks
  // and its errors, in its order. The sink keeps what it keeps, so the walk is
  // not held to the report's memory budget, only to its bound for the
  // message's size (profile_sink.h). A message left in its file is read
  // again by each decode: its read errors are the decode's (Capnp, as when it
  // is read whole), and a file that changed since it was opened (cut,
  // rewritten, grown) fails the decode with ChangedWhileRead however far it
  // went, what the sink received included. Never throws unless the sink does;
  // a std::bad_alloc from the sink becomes Capnp kind Overloaded.
  std::expected<void, PackageError> decode_into(ProfileSink& sink) const;

  ProfileMessage(ProfileMessage&& other) noexcept;
  ProfileMessage& operator=(ProfileMessage&& other) noexcept;
  ~ProfileMessage();

 private:
  explicit ProfileMessage(std::unique_ptr<MessageSegments> segments);

  friend std::expected<ProfileMessage, PackageError> read_message(std::unique_ptr<InputStream> input,
                                                                  const MemoryHeadroom& headroom,
                                                                  MessageHolding holding);
  friend std::expected<void, PackageError> decode_message(const ProfileMessage& message, ProfileSink& sink,
                                                          const std::optional<MemoryHeadroom>& report_headroom);

  std::unique_ptr<MessageSegments> segments_;
};

}  // namespace zelk_package
