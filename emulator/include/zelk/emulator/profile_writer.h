// Writes a card's timeline as a cycle profile (profile.capnp, schema version 3).
//
// The profile has exactly one entry per physical tile, in physical order, and
// every entry has at least one sample: a tile on which nothing was recorded was
// idle for the whole run and gets one idle sample saying so. Cycle counts must
// fit the schema's 32-bit fields, also once multiplied by a cycle factor; a
// longer run is an error, not a wrap-around.
//
// Sample metadata: compute samples carry "operations" and their vertex's own
// entries; exchange samples carry "bytes_sent" and "bytes_received".
#pragma once

#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zelk/emulator/cycle_timeline.h"
#include "zelk/emulator/emulator_error.h"

namespace zelk_emulator {

inline constexpr std::uint32_t PROFILE_SCHEMA_VERSION = 3;

struct ProfileWriteOptions {
  // Leave this kind's samples out (fault injection). A tile that would be left
  // with no sample keeps its first one, relabelled as idle (or as
  // synchronization when idle is the kind left out).
  std::optional<StepKind> omitted_kind{};
  // Multiply every start and end cycle by this many thousandths, rounded down
  // (fault injection: a slow card). Rounding a product down keeps the order of
  // any two counts, so samples stay in order and those that met still meet;
  // with a factor of 1 or more no sample gets shorter.
  std::uint32_t cycle_factor_thousandths = 1000;
};

struct ProfileSummary {
  std::size_t tile_count = 0;
  std::size_t sample_count = 0;
};

// Fills `message` with the profile of `timeline`.
std::expected<ProfileSummary, EmulatorError> build_profile(const CycleTimeline& timeline,
                                                           const ProfileWriteOptions& options,
                                                           capnp::MessageBuilder& message);

// Builds the profile and replaces the file at `path` (raw bytes) with it
// atomically: a file in the same directory, renamed into place (through a
// symbolic link, the link's target is replaced). A character device, or a
// FIFO that a process reads, is written in place; the rest of what a path
// may name is decided by zelk_files::OutputFile.
std::expected<ProfileSummary, EmulatorError> write_profile_file(const CycleTimeline& timeline,
                                                                const ProfileWriteOptions& options,
                                                                const std::string& path);

}  // namespace zelk_emulator
