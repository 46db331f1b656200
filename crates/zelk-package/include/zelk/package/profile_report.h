// The in-memory cycle profile and its reader.
//
// A ProfileReport owns all of its data: it never points into the message or
// the file it was read from. Lists keep the order of the message's lists.
// The lists of samples and of metadata, millions in a large profile, are
// ReportLists: std::vectors with an allocator of their own (report_allocator.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/report_allocator.h"

namespace zelk_package {

// Wire values 0..3 of the schema's StepKind, in this order.
enum class ProfileStepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

struct ProfileMetadata {
  std::string name;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  ReportList<ProfileMetadata> metadata;

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  ReportList<CycleSample> samples;

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Reads exactly one message from `input` and converts it. Takes the stream
  // over and releases it (closing a file) before returning, on every path.
  // Bytes after the first message are left unread. Fails with the first error
  // in the order: framing, root, schema version, then tiles in list order;
  // within a sample: step, operation, kind, kernel, metadata (name, value).
  //
  //   Capnp       the message cannot be framed or a pointer cannot be followed
  //               (a short or empty input too, and a failed read of the stream,
  //               whose system error it keeps); kind Overloaded when the
  //               message or the report would not fit in memory
  //   Utf8        a text is not strict UTF-8 (a zero byte inside is kept)
  //   SchemaEnum  a step kind above 3
  //   Invalid     "unsupported profile schema version N" for N outside 1..3
  //               (a null root reads as version 0)
  //   Io          ReadError::ChangedWhileRead: the file's size, modification
  //               time or status change time differ after the read
  //
  // PackageError::fault() tells the host's failures (a failed read, memory)
  // from the profile's.
  //
  // Never throws. Memory: the message is read whole into memory of its own
  // (never mapped, so a file cut while it is read is an error, not a signal)
  // and held while it is converted; each list of the report is one allocation
  // of its final size. Limits are limits: before the message is taken, its
  // size is checked against what the process may still take (the memory
  // available, the memory cgroup's limit less what the cgroup holds, RLIMIT_AS
  // less what is mapped); then, with the message in memory and so counted,
  // the report's budget is the least of three quarters of what is left (the
  // rest for what its memory costs beyond its size) and 16 times the
  // message's size plus 64 KiB (a profile as a writer makes it needs about 1.5
  // times its size). Either refusal is a Capnp error of kind Overloaded, told
  // at once instead of being killed for memory.
  // read_profile_into() (profile_sink.h) decodes the same way into any sink.
  static std::expected<ProfileReport, PackageError> read(std::unique_ptr<InputStream> input);

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace zelk_package
