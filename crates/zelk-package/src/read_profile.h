// Reading a profile with the system's memory limit chosen by the caller: the
// tests use small limits to reach the Overloaded path without the memory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

// Frames the message, then walks it into `sink` under a budget of the least of
// `system_limit` and the amplification bound for the message's size. Takes
// the stream over and releases it before returning, on every path. Cap'n
// Proto's exceptions and std::bad_alloc, from the framing, the walk or the
// sink, end here as Capnp errors.
std::expected<void, PackageError> read_profile(std::unique_ptr<InputStream> input, ProfileSink& sink,
                                               std::uint64_t system_limit);

// ProfileMessage::decode_into under `system_limit`.
std::expected<void, PackageError> decode_message(const ProfileMessage& message, ProfileSink& sink,
                                                 std::uint64_t system_limit);

// ProfileReport::read under `system_limit`.
std::expected<ProfileReport, PackageError> read_report(std::unique_ptr<InputStream> input, std::uint64_t system_limit);

}  // namespace zelk_package
