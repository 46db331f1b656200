// The in-memory cycle profile and its reader.
//
// A ProfileReport owns all of its data: it never points into the message or
// the file it was read from. Lists keep the order of the message's lists.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"

namespace zelk_package {

// Wire values 0..3 of the schema's StepKind, in this order.
enum class ProfileStepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

struct ProfileMetadata {
  std::string name;
  std::string value;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Reads exactly one message from `input` and converts it. Takes the stream
  // over and releases it (closing a file) before returning, on every path.
  // Bytes after the first message are left unread. Fails with the first error
  // in the order: framing, root, schema version, then tiles in list order.
  static std::expected<ProfileReport, PackageError> read(std::unique_ptr<InputStream> input);
};

}  // namespace zelk_package
