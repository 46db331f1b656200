/*
 * Reads a profile depth first, tiles then samples then metadata, and hands each piece to the sink
 * as soon as its checks pass. Every list is charged to the shared checks before its elements are
 * read, and the first failed check ends the walk, so a sink may have received part of a profile
 * without finish(). The order of the checks decides which error a profile with several faults
 * reports.
 */
#include "generic_walk.h"

#include <cstdint>

#include "zelk/text/utf8.h"

namespace zelk_package {
namespace {

using Tiles = capnp::List<profile_capnp::TileProfile>::Reader;

// Lets TileNumbers read a tile's number without knowing the list's type. `list` must point to a
// live Tiles: profile() passes its own local, so the numbers can be read only while profile()
// runs.
std::uint32_t physical_tile_at(const void* list, std::size_t index) {
  return (*static_cast<const Tiles*>(list))[static_cast<unsigned>(index)].getPhysicalTile();
}

}  // namespace

WalkStatus GenericWalk::profile(profile_capnp::Profile::Reader root) {
  const std::uint32_t version = root.getSchemaVersion();
  if (auto accepted = WalkChecks::version(version); !accepted) {
    return accepted;
  }
  const Tiles tiles = root.getTiles();
  // Charged by the size of the decoded struct, not by the bytes the list takes in the message, and
  // before the sink hears of the count.
  if (auto charged = checks_.charge(tiles.size(), sizeof(TileProfile)); !charged) {
    return charged;
  }
  // The clock is a plain number: reading it before the tiles, for sinks that
  // scale cycles by it, changes no outcome.
  sink_.start(ProfileStart{version, root.getClockHz(), TileNumbers(&tiles, tiles.size(), physical_tile_at)});
  std::size_t index = 0;
  for (const auto tile : tiles) {
    if (auto converted = this->tile(index++, tile); !converted) {
      return converted;
    }
  }
  sink_.finish();
  return {};
}

WalkStatus GenericWalk::tile(std::size_t index, profile_capnp::TileProfile::Reader in) {
  const auto samples = in.getSamples();
  if (auto charged = checks_.charge(samples.size(), sizeof(CycleSample)); !charged) {
    return charged;
  }
  sink_.start_tile(index, samples.size());
  for (const auto sample : samples) {
    if (auto converted = this->sample(sample); !converted) {
      return converted;
    }
  }
  // Reached only when every sample of the tile passed, as finish() is only after every tile.
  sink_.end_tile(in.getPhysicalTile());
  return {};
}

// Checks in the order operation, kind, kernel, metadata: a sample with an unknown kind and a bad
// kernel text reports the kind.
WalkStatus GenericWalk::sample(profile_capnp::CycleSample::Reader in) {
  const auto step = in.getStep();
  SampleView out;
  out.step.local_index = step.getLocalIndex();
  out.step.phase = step.getPhase();
  out.step.epoch = step.getEpoch();
  if (auto read = text(step.getOperation(), out.step.operation); !read) {
    return read;
  }
  if (auto known = WalkChecks::kind(static_cast<std::uint16_t>(step.getKind()), out.step.kind); !known) {
    return known;
  }
  if (auto read = text(step.getKernel(), out.step.kernel); !read) {
    return read;
  }
  const auto metadata = step.getMetadata();
  if (auto charged = checks_.charge(metadata.size(), sizeof(ProfileMetadata)); !charged) {
    return charged;
  }
  // Reused from sample to sample: after the first few, no allocation.
  metadata_.resize(metadata.size());
  for (unsigned i = 0; i < metadata.size(); ++i) {
    const auto entry = metadata[i];
    if (auto read = text(entry.getName(), metadata_[i].name); !read) {
      return read;
    }
    if (auto read = text(entry.getValue(), metadata_[i].value); !read) {
      return read;
    }
  }
  // The next sample overwrites these entries.
  out.step.metadata = metadata_;
  out.start_cycle = in.getStartCycle();
  out.end_cycle = in.getEndCycle();
  sink_.sample(out);
  return {};
}

// `out` views the message's own bytes, without the closing zero byte, and is set before the check;
// on failure the caller returns, so the sink never gets it.
WalkStatus GenericWalk::text(capnp::Text::Reader in, std::string_view& out) {
  out = std::string_view(in.begin(), in.size());
  return checks_.text(out, zelk_text::is_ascii(out));
}

}  // namespace zelk_package
