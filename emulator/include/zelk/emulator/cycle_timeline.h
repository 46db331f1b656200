// What the card records while programs run: per tile, one sample per step.
//
// Samples are kept per logical tile in the order they happened. Texts
// (operation and kernel names) are interned once, so recording a sample never
// allocates a string. The profile writer turns a timeline into a profile file.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/program.h"

namespace zelk_emulator {

// The profile's step kinds, in their wire order.
enum class StepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

std::string_view step_kind_name(StepKind kind);  // "exchange", "compute", "synchronization", "idle"

inline constexpr std::uint32_t NO_METADATA = std::numeric_limits<std::uint32_t>::max();

struct Sample {
  StepKind kind = StepKind::Idle;
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;
  std::uint32_t phase = 0;        // the superstep's index in its program
  std::uint32_t epoch = 0;        // which program run of the card, from 0
  std::uint32_t local_index = 0;  // the sample's position on its tile
  std::uint32_t operation = 0;    // name ids, see CycleTimeline::name; 0 is ""
  std::uint32_t kernel = 0;
  std::uint32_t metadata = NO_METADATA;  // vertex metadata id, see CycleTimeline::metadata
  std::uint64_t operations = 0;          // compute: operations the vertex reported
  std::uint64_t bytes_sent = 0;          // exchange: bytes that left the tile
  std::uint64_t bytes_received = 0;      // exchange: bytes that arrived on the tile
};

class CycleTimeline {
 public:
  CycleTimeline();

  // Appends `sample` to `tile` (a logical tile below TILE_COUNT), numbering it.
  void record(TileNumber tile, Sample sample);

  // Makes room for `count` more samples on every tile at once, so that a
  // program's steps do not regrow 1472 lists one doubling at a time.
  void reserve_per_tile(std::size_t count);

  std::uint32_t intern(std::string_view text);
  std::uint32_t add_metadata(std::vector<MetadataEntry> entries);

  std::span<const Sample> samples(TileNumber tile) const { return tiles_[tile]; }
  std::string_view name(std::uint32_t id) const { return names_[id]; }
  std::span<const MetadataEntry> metadata(std::uint32_t id) const { return metadata_[id]; }

  std::size_t sample_count() const { return sample_count_; }
  // The latest end cycle of any sample: how long everything recorded took.
  std::uint64_t end_cycle() const { return end_cycle_; }

 private:
  std::vector<std::vector<Sample>> tiles_;
  std::deque<std::string> names_;  // a deque keeps every interned text where it is
  std::unordered_map<std::string_view, std::uint32_t> name_ids_;
  std::vector<std::vector<MetadataEntry>> metadata_;
  std::size_t sample_count_ = 0;
  std::uint64_t end_cycle_ = 0;
};

}  // namespace zelk_emulator
