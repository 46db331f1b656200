// The memory that the report's lists of samples and metadata draw on.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zelk/package/profile_report.h"

namespace zelk_package {
namespace {

// Every field follows from n, so an element that was lost, moved or overwritten no longer matches
// its index. For n = 3 the metadata holds "3" and "6". The long kernel name forces a heap
// allocation of its own.
ProfileStep step_numbered(std::uint32_t n) {
  return ProfileStep{n,
                     n + 1,
                     n + 2,
                     "operation " + std::to_string(n),
                     ProfileStepKind::Compute,
                     "a kernel name longer than the inline buffer " + std::to_string(n),
                     {{"index", std::to_string(n)}, {"twice", std::to_string(2 * n)}}};
}

// An ASSERT here leaves only this helper, and the calling test goes on. An empty list passes.
void expect_numbered(const ReportList<CycleSample>& samples) {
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
  // The join orders the maker's writes before the reads below, and that thread has ended by the
  // time its lists are used.
  maker.join();
  for (const TileProfile& tile : tiles) {
    expect_numbered(tile.samples);
  }
  // Drops tiles 0 to 24 on this thread and shifts the other 25 down, so the last one is still tile
  // 49 with its 300 samples.
  tiles.erase(tiles.begin(), tiles.begin() + 25);
  expect_numbered(tiles.back().samples);
  tiles.clear();
}

TEST(ReportMemory, ListsLargerThanABlockShareOfItKeepTheirContents) {
  // 5 MiB of samples: a mapping of its own, between small lists on either side.
  ReportList<CycleSample> before(3, CycleSample{step_numbered(0), 0, 0});
  ReportList<CycleSample> large;
  large.reserve(5 * 1024 * 1024 / sizeof(CycleSample));
  // Filling up to the capacity uses all of the reserved memory without another growth.
  for (std::uint32_t n = 0; n < large.capacity(); ++n) {
    large.push_back(CycleSample{step_numbered(n), n, n});
  }
  ReportList<CycleSample> after(3, CycleSample{step_numbered(0), 0, 0});
  expect_numbered(large);
  // Empties the large list while both neighbours are live. They were built alike, so damage to one
  // would make them differ.
  large = ReportList<CycleSample>();
  EXPECT_EQ(before, after);
}

TEST(ReportMemory, TheAllocatorServesContainersThatRebindIt) {
  // Node-based containers allocate their nodes, not their elements, through a
  // rebound copy of the allocator they are given.
  std::list<std::string, report_memory::Allocator<std::string>> names{"exchange", "compute"};
  names.push_back("a name longer than the inline buffer of a string");
  std::map<int, std::string, std::less<>, report_memory::Allocator<std::pair<const int, std::string>>> by_number;
  for (int n = 0; n < 1000; ++n) {
    by_number.emplace(n, std::to_string(n));
  }
  EXPECT_EQ(names.back(), "a name longer than the inline buffer of a string");
  EXPECT_EQ(by_number.at(999), "999");
  // Allocators for different element types compare equal, which in C++ means that memory from one
  // may be returned through the other.
  EXPECT_EQ(report_memory::Allocator<int>(), report_memory::Allocator<CycleSample>(names.get_allocator()));
}

}  // namespace
}  // namespace zelk_package
