// Shared helpers for the package tests: writing profiles from model values,
// framing raw words, and streams that record what happened to them.
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "profile.capnp.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"
#include "zelk/testing/memory_input_stream.h"

namespace zelk_package::testing {

using Bytes = std::vector<std::byte>;

// Writes `report` into `builder` as the writer built from the schema would,
// with the given schema version; returns the root for further changes.
profile_capnp::Profile::Builder write_profile(capnp::MessageBuilder& builder, const ProfileReport& report,
                                              std::uint32_t schema_version = 1);

// The standard stream framing of a builder's message.
Bytes framed(capnp::MessageBuilder& builder);
Bytes encode(const ProfileReport& report, std::uint32_t schema_version = 1);

// The framing of hand-made segments (little-endian words), for messages that
// no writer produces.
Bytes framed_words(const std::vector<std::vector<std::uint64_t>>& segments);

// Changing a written profile before it is framed, for messages that the writer
// would not produce by itself.
using Root = profile_capnp::Profile::Builder;
using Mutation = std::function<void(Root)>;

// sample_report() written with `schema_version`, changed by `mutation`, framed.
Bytes mutated(const Mutation& mutation, std::uint32_t schema_version = 1);

profile_capnp::ProfileStep::Builder step_of(Root root, unsigned tile, unsigned sample);

// Pointer `index` of any struct, to store what its field's type would not allow.
template <typename StructBuilder>
capnp::AnyPointer::Builder pointer_of(StructBuilder builder, unsigned index) {
  return capnp::AnyStruct::Builder(std::move(builder)).getPointerSection()[index];
}

// A byte list holding exactly `bytes` (no terminator added).
void set_bytes(capnp::AnyPointer::Builder pointer, std::initializer_list<std::uint8_t> bytes);
void set_kind(profile_capnp::ProfileStep::Builder step, std::uint16_t raw);

// The two bytes 0xC3 0x28: a lead byte whose continuation is missing.
inline const capnp::Text::Reader C3_28("\xC3\x28", 2);

// Three tiles (the last without samples), every step kind, metadata, and texts
// with a zero byte and non-ASCII characters in them: a profile that touches
// every field.
ProfileReport sample_report();

Bytes concat(const Bytes& a, const Bytes& b);

// What a TrackingStream saw; shared so it survives the stream.
struct StreamLog {
  std::size_t position = 0;
  bool destroyed = false;
};

// A MemoryInputStream that records its position and its destruction.
class TrackingStream final : public InputStream {
 public:
  TrackingStream(
      Bytes bytes, std::shared_ptr<StreamLog> log, std::size_t max_read = SIZE_MAX,
      zelk_testing::MemoryInputStream::SizeKnown size_known = zelk_testing::MemoryInputStream::SizeKnown::Yes);
  ~TrackingStream() override;

  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> known_size_left() override;

 private:
  Bytes bytes_;
  zelk_testing::MemoryInputStream memory_;
  std::shared_ptr<StreamLog> log_;
};

// A TrackingStream over `bytes` whose log nobody looks at.
std::unique_ptr<InputStream> stream_of(const Bytes& bytes);

// Reads `bytes` as ProfileReport::read reads any stream.
std::expected<ProfileReport, PackageError> read_bytes(const Bytes& bytes);

// Writes down every call, and rebuilds a report from the views it is handed
// (copying them, as a sink that keeps texts must).
class RecordingSink final : public ProfileSink {
 public:
  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& in) override;
  void end_tile(std::uint32_t physical_tile) override;
  void finish() override;

  std::vector<std::string> calls;
  std::vector<std::uint32_t> tiles_first;
  ProfileReport rebuilt;
};

}  // namespace zelk_package::testing
