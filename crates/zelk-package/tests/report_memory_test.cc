// The memory that the report's lists of samples and metadata draw on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zelk/package/profile_report.h"

namespace zelk_package {
namespace {

ProfileStep step_numbered(std::uint32_t n) {
  return ProfileStep{n,
                     n + 1,
                     n + 2,
                     "operation " + std::to_string(n),
                     ProfileStepKind::Compute,
                     "a kernel name longer than the inline buffer " + std::to_string(n),
                     {{"index", std::to_string(n)}, {"twice", std::to_string(2 * n)}}};
}

void expect_numbered(const std::vector<CycleSample>& samples) {
  for (std::uint32_t n = 0; n < samples.size(); ++n) {
    ASSERT_EQ(samples[n].step, step_numbered(n));
    ASSERT_EQ(samples[n].start_cycle, n);
  }
}

TEST(ReportMemory, ListsOutliveTheThreadThatMadeThemAndAreFreedByAnother) {
  std::vector<TileProfile> tiles;
  std::thread maker([&] {
    for (std::uint32_t tile = 0; tile < 50; ++tile) {
      TileProfile& made = tiles.emplace_back();
      made.physical_tile = tile;
      for (std::uint32_t n = 0; n < 300; ++n) {
        made.samples.push_back(CycleSample{step_numbered(n), n, n + 7});  // grows, freeing as it goes
      }
    }
  });
  maker.join();
  for (const TileProfile& tile : tiles) {
    expect_numbered(tile.samples);
  }
  tiles.erase(tiles.begin(), tiles.begin() + 25);
  expect_numbered(tiles.back().samples);
  tiles.clear();
}

TEST(ReportMemory, ListsLargerThanABlockShareOfItKeepTheirContents) {
  // 5 MiB of samples: a mapping of its own, between small lists on either side.
  std::vector<CycleSample> before(3, CycleSample{step_numbered(0), 0, 0});
  std::vector<CycleSample> large;
  large.reserve(5 * 1024 * 1024 / sizeof(CycleSample));
  for (std::uint32_t n = 0; n < large.capacity(); ++n) {
    large.push_back(CycleSample{step_numbered(n), n, n});
  }
  std::vector<CycleSample> after(3, CycleSample{step_numbered(0), 0, 0});
  expect_numbered(large);
  large = std::vector<CycleSample>();
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace zelk_package
