/*
 * Turns a recorded cycle timeline into a Cap'n Proto profile and writes it to a path.
 * write_profile_file sizes a message builder, lets build_profile fill it, flattens the message and
 * hands the bytes to the output writer; a failure in building or writing comes back as an
 * EmulatorError. build_profile checks the cycle range first and then walks the tiles by physical
 * number, while the timeline is asked by logical number, so the topology's table is inverted in
 * between. For each tile, kept_samples chooses the samples and metadata_of supplies what is
 * attached to each one.
 */
#include "zelk/emulator/profile_writer.h"

#include <capnp/serialize.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "profile.capnp.h"
#include "zelk/emulator/cycle_model.h"
#include "zelk/emulator/decimal_fraction.h"
#include "zelk/exchange/topology.h"
#include "zelk/files/atomic_file.h"
#include "zelk/text/quoted.h"

namespace zelk_emulator {
namespace {

// There is no default case, so a compiler that checks enum switches can point out a kind added
// later; the return at the end serves values that are none of the enumerators.
profile_capnp::StepKind wire_kind(StepKind kind) {
  switch (kind) {
    case StepKind::Exchange: return profile_capnp::StepKind::EXCHANGE;
    case StepKind::Compute: return profile_capnp::StepKind::COMPUTE;
    case StepKind::Synchronization: return profile_capnp::StepKind::SYNCHRONIZATION;
    case StepKind::Idle: return profile_capnp::StepKind::IDLE;
  }
  return profile_capnp::StepKind::IDLE;
}

// Pass whole interned names only: a view cut out of a longer string has no zero right after its
// last character.
capnp::Text::Reader text(std::string_view interned) {
  // Interned names live in std::strings, so the terminating zero Text needs is there.
  return {interned.data(), interned.size()};
}

// Goes by the sample's kind alone, so a sample relabelled by kept_samples gets the entries of its
// new kind. Synchronization and idle samples yield an empty list, for which build_profile creates
// no metadata.
std::vector<MetadataEntry> metadata_of(const CycleTimeline& timeline, const Sample& sample) {
  std::vector<MetadataEntry> entries;
  if (sample.kind == StepKind::Compute) {
    entries.push_back({"operations", fmt::format("{}", sample.operations)});
    // NO_METADATA marks a sample without extra entries and must not be used for a lookup.
    if (sample.metadata != NO_METADATA) {
      for (const MetadataEntry& entry : timeline.metadata(sample.metadata)) entries.push_back(entry);
    }
  } else if (sample.kind == StepKind::Exchange) {
    entries.push_back({"bytes_sent", fmt::format("{}", sample.bytes_sent)});
    entries.push_back({"bytes_received", fmt::format("{}", sample.bytes_received)});
  }
  return entries;
}

// The samples of one tile that go into the profile.
std::vector<Sample> kept_samples(const CycleTimeline& timeline, TileNumber tile, const ProfileWriteOptions& options) {
  const auto recorded = timeline.samples(tile);
  if (recorded.empty()) {
    // A tile that recorded nothing still gets one sample, idle from cycle 0 to the end of the run,
    // so the result has at least one element on every path.
    return {Sample{.kind = StepKind::Idle, .start_cycle = 0, .end_cycle = timeline.end_cycle()}};
  }
  std::vector<Sample> kept;
  kept.reserve(recorded.size());
  for (const Sample& sample : recorded) {
    if (!options.omitted_kind || sample.kind != *options.omitted_kind) kept.push_back(sample);
  }
  // Only a set omitted_kind can empty a non-empty recording, which is why it can be dereferenced
  // here without a test. The tile's first sample stays, with its own cycles but another kind: if
  // only compute was recorded and compute is omitted, it becomes idle; if idle is omitted, it
  // becomes synchronization.
  if (kept.empty()) {
    Sample relabelled = recorded.front();
    relabelled.kind = *options.omitted_kind == StepKind::Idle ? StepKind::Synchronization : StepKind::Idle;
    kept.push_back(relabelled);
  }
  return kept;
}

// Steps with a wording of their own return from the switch; those that break share the "write"
// message at the end. Paths are quoted before they go into a message.
EmulatorError file_error(const zelk_files::WriteError& error) {
  using zelk_files::WriteStep;
  const std::string file = zelk_text::quoted(error.file, zelk_text::QuoteStyle::Bytes);
  const std::string why = error.system_reason();
  switch (error.step) {
    case WriteStep::FollowLink: return EmulatorError::io("follow the symbolic link " + file, why);
    case WriteStep::CreateTemporary: return EmulatorError::io("create a temporary file beside " + file, why);
    case WriteStep::Open: return EmulatorError::io("open " + file, why);
    case WriteStep::Close: return EmulatorError::io("close " + file, why);
    case WriteStep::Rename:
      return EmulatorError::io(
          "rename " + file + " to " + zelk_text::quoted(error.target, zelk_text::QuoteStyle::Bytes), why);
    case WriteStep::Refused:
      // A socket fails its open, as it always did; the other refusals are told as a failed write.
      if (error.error_number == ENXIO) return EmulatorError::io("open " + file, why);
      break;
    case WriteStep::Guarded:  // the profile has no file to protect
    case WriteStep::Write: break;
  }
  return EmulatorError::io("write " + file, why);
}

}  // namespace

// Both range checks come before initRoot, so a run that is too long leaves the message untouched.
std::expected<ProfileSummary, EmulatorError> build_profile(const CycleTimeline& timeline,
                                                           const ProfileWriteOptions& options,
                                                           capnp::MessageBuilder& message) {
  constexpr std::uint64_t LARGEST_CYCLE = std::numeric_limits<std::uint32_t>::max();
  if (timeline.end_cycle() > LARGEST_CYCLE) {
    return std::unexpected(EmulatorError::cycle_overflow(fmt::format(
        "the run lasted {} cycles, more than a profile's 32-bit cycle counts can hold", timeline.end_cycle())));
  }
  // Below 2^32 cycles times a factor below 2^32 thousandths: no overflow in 64 bits.
  constexpr unsigned FACTOR_DIGITS = 3;  // thousandths
  // Multiplies before dividing, so that the factor's thousandths count, and rounds down: cycle
  // 1001 with factor 1500 gives 1501500 / 1000 = 1501. It relies on the check above having bounded
  // the cycle.
  const auto scaled = [factor = options.cycle_factor_thousandths](std::uint64_t cycle) {
    return cycle * factor / 1000;
  };
  // Every sample ends by the timeline's end, and scaling keeps that order.
  if (scaled(timeline.end_cycle()) > LARGEST_CYCLE) {
    // With a factor of 2000, an end cycle of 2147483647 scales to 4294967294 and still fits in 32
    // bits, while 2147483648 scales to 4294967296 and is refused here.
    return std::unexpected(EmulatorError::cycle_overflow(
        fmt::format("the run lasted {} cycles, {} once multiplied by {}, more than a profile's 32-bit cycle counts "
                    "can hold",
                    timeline.end_cycle(), scaled(timeline.end_cycle()),
                    decimal_fraction_text(options.cycle_factor_thousandths, FACTOR_DIGITS))));
  }
  const auto topology = zelk_exchange::Topology::t880();
  // Inverts the topology's table: if logical tile 5 sits at physical tile 9, table[5] is 9 and
  // logical_of[9] becomes 5. The table's entries are used as indices, so each must be below
  // TILE_COUNT.
  std::vector<TileNumber> logical_of(TILE_COUNT);
  const auto table = topology.logical_to_physical();
  for (std::size_t logical = 0; logical < table.size(); ++logical) {
    logical_of[table[logical]] = static_cast<TileNumber>(logical);
  }

  auto profile = message.initRoot<profile_capnp::Profile>();
  profile.setSchemaVersion(PROFILE_SCHEMA_VERSION);
  profile.setClockHz(CLOCK_HZ);
  auto tiles = profile.initTiles(TILE_COUNT);
  ProfileSummary summary{.tile_count = TILE_COUNT};
  for (std::uint32_t physical = 0; physical < TILE_COUNT; ++physical) {
    auto tile = tiles[physical];
    tile.setPhysicalTile(physical);
    const std::vector<Sample> kept = kept_samples(timeline, logical_of[physical], options);
    // A Cap'n Proto list gets its length when it is created, so the samples have to be filtered
    // before this call.
    auto samples = tile.initSamples(static_cast<unsigned>(kept.size()));
    for (unsigned index = 0; index < kept.size(); ++index) {
      const Sample& sample = kept[index];
      auto out = samples[index];
      // The narrowing casts lose nothing because the scaled end of the run was checked above. Both
      // ends go through the same rounding, so two samples that meet at a cycle still meet after
      // scaling.
      out.setStartCycle(static_cast<std::uint32_t>(scaled(sample.start_cycle)));
      out.setEndCycle(static_cast<std::uint32_t>(scaled(sample.end_cycle)));
      auto step = out.initStep();
      step.setLocalIndex(sample.local_index);
      step.setPhase(sample.phase);
      step.setEpoch(sample.epoch);
      step.setOperation(text(timeline.name(sample.operation)));
      step.setKind(wire_kind(sample.kind));
      step.setKernel(text(timeline.name(sample.kernel)));
      const std::vector<MetadataEntry> entries = metadata_of(timeline, sample);
      // A metadata list that is never set reads back as empty, so samples without entries need no
      // list. Setting a text copies its characters into the message, so the entries may go away
      // after each sample.
      if (!entries.empty()) {
        auto metadata = step.initMetadata(static_cast<unsigned>(entries.size()));
        for (unsigned e = 0; e < entries.size(); ++e) {
          metadata[e].setName(entries[e].name);
          metadata[e].setValue(entries[e].value);
        }
      }
    }
    summary.sample_count += kept.size();
  }
  return summary;
}

std::expected<ProfileSummary, EmulatorError> write_profile_file(const CycleTimeline& timeline,
                                                                const ProfileWriteOptions& options,
                                                                const std::string& path) {
  // Sized for the whole profile up front, so the message is one segment
  // without far pointers; a sample with its step, texts and metadata takes
  // about 24 words.
  const std::size_t estimated_words = 64 + 3 * std::size_t{TILE_COUNT} + 24 * timeline.sample_count();
  // The limit of 2^28 words (2 GiB) is applied before the cast, which would otherwise drop the
  // high bits of a huge estimate. It takes effect at roughly 11 million samples; a message that
  // outgrows its first segment continues in further ones.
  capnp::MallocMessageBuilder message(static_cast<unsigned>(std::min<std::size_t>(estimated_words, 1U << 28)));
  auto summary = build_profile(timeline, options, message);
  // Returns before the path is touched, so a failed build leaves an existing file as it was.
  if (!summary) return summary;
  // This array owns the serialized message, and bytes below is only a view of it, so it must live
  // until write_output returns.
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  // A character device or a FIFO with a reader is written in place; a symbolic link's target is replaced.
  const auto written = zelk_files::write_output(
      path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.begin()), bytes.size()));
  if (!written) return std::unexpected(file_error(written.error()).with_context("write the cycle profile"));
  return summary;
}

}  // namespace zelk_emulator
