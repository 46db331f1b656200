/*
 * Plays a report held in memory into a sink: start, then start_tile, the samples and end_tile for
 * each tile in order, then finish.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelk/package/profile_sink.h"

namespace zelk_package {
namespace {

// The cast must name the exact type of report.tiles, as the compiler cannot check it through the
// void pointer.
std::uint32_t physical_tile_at(const void* tiles, std::size_t index) {
  return (*static_cast<const std::vector<TileProfile>*>(tiles))[index].physical_tile;
}

}  // namespace

void replay_report(const ProfileReport& report, ProfileSink& sink) {
  sink.start(ProfileStart{0, report.clock_hz, TileNumbers(&report.tiles, report.tiles.size(), physical_tile_at)});
  std::vector<MetadataView> metadata;
  for (std::size_t index = 0; index < report.tiles.size(); ++index) {
    const TileProfile& tile = report.tiles[index];
    sink.start_tile(index, tile.samples.size());
    for (const CycleSample& sample : tile.samples) {
      const ProfileStep& step = sample.step;
      // One buffer is refilled for each sample, so a sink must copy the entries it keeps.
      metadata.clear();
      for (const ProfileMetadata& entry : step.metadata) {
        metadata.push_back(MetadataView{entry.name, entry.value});
      }
      sink.sample(SampleView{
          StepView{step.local_index, step.phase, step.epoch, step.operation, step.kind, step.kernel, metadata},
          sample.start_cycle, sample.end_cycle});
    }
    sink.end_tile(tile.physical_tile);
  }
  sink.finish();
}

}  // namespace zelk_package
