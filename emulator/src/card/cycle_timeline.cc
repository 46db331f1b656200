/*
 * Collects the samples of each tile in recording order, together with the names and metadata they
 * refer to by index. Those indices are positions in append-only lists, so entries must not be
 * removed or reordered while samples point at them.
 */
#include "zelk/emulator/cycle_timeline.h"

#include <algorithm>

namespace zelk_emulator {

std::string_view step_kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Exchange: return "exchange";
    case StepKind::Compute: return "compute";
    case StepKind::Synchronization: return "synchronization";
    case StepKind::Idle: return "idle";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

CycleTimeline::CycleTimeline() : tiles_(TILE_COUNT) {
  intern("");  // name id 0, which a default Sample refers to
}

void CycleTimeline::record(TileNumber tile, Sample sample) {
  auto& samples = tiles_[tile];
  sample.local_index = static_cast<std::uint32_t>(samples.size());
  // Tiles end at different cycles, so the latest end is kept as a maximum.
  end_cycle_ = std::max(end_cycle_, sample.end_cycle);
  samples.push_back(sample);
  ++sample_count_;
}

void CycleTimeline::reserve_per_tile(std::size_t count) {
  for (auto& samples : tiles_) {
    const std::size_t needed = samples.size() + count;
    // Growing to at least double keeps repeated small reservations from copying the samples each
    // time: with 100 samples in a full vector and 3 more wanted, it reserves 200, not 103.
    if (samples.capacity() < needed) samples.reserve(std::max(needed, 2 * samples.capacity()));
  }
}

std::uint32_t CycleTimeline::intern(std::string_view text) {
  if (auto found = name_ids_.find(text); found != name_ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(names_.size());
  const std::string& stored = names_.emplace_back(text);
  name_ids_.emplace(stored, id);
  return id;
}

std::uint32_t CycleTimeline::add_metadata(std::vector<MetadataEntry> entries) {
  metadata_.push_back(std::move(entries));
  return static_cast<std::uint32_t>(metadata_.size() - 1);
}

}  // namespace zelk_emulator
