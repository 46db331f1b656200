// Cycle profiles for the probe build's GEMM runner to hand back
// (ZELK_PROBE_PROFILE), written as the blocked GEMM runner writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "profile.capnp.h"

namespace zelk_runtime::testing {

struct TileSpec {
  std::vector<profile_capnp::StepKind> kinds;  // one sample per kind
};

inline void write_profile(const std::filesystem::path& path, std::uint64_t clock_hz, const std::vector<TileSpec>& tiles,
                          std::uint32_t cycles_per_sample = 5) {
  capnp::MallocMessageBuilder message;
  auto profile = message.initRoot<profile_capnp::Profile>();
  profile.setSchemaVersion(3);
  profile.setClockHz(clock_hz);
  auto tile_list = profile.initTiles(static_cast<unsigned>(tiles.size()));
  for (unsigned t = 0; t < tiles.size(); ++t) {
    tile_list[t].setPhysicalTile(t);
    auto samples = tile_list[t].initSamples(static_cast<unsigned>(tiles[t].kinds.size()));
    for (unsigned s = 0; s < tiles[t].kinds.size(); ++s) {
      samples[s].setStartCycle(s * 10);
      samples[s].setEndCycle(s * 10 + cycles_per_sample);
      samples[s].initStep().setKind(tiles[t].kinds[s]);
    }
  }
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.begin()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<TileSpec> card_with_kinds(std::size_t tile_count, std::vector<profile_capnp::StepKind> kinds) {
  return std::vector<TileSpec>(tile_count, TileSpec{std::move(kinds)});
}

inline const std::vector<profile_capnp::StepKind> ALL_KINDS = {
    profile_capnp::StepKind::EXCHANGE, profile_capnp::StepKind::COMPUTE, profile_capnp::StepKind::SYNCHRONIZATION,
    profile_capnp::StepKind::IDLE};

// A profile the GEMM scenario accepts: every tile of the card, every kind.
inline void write_good_profile(const std::filesystem::path& path) {
  write_profile(path, 1'000'000'000, card_with_kinds(1472, ALL_KINDS));
}

}  // namespace zelk_runtime::testing
