/*
 * Runs the blocked GEMM workload on emulated cards and checks its result, its detection of a
 * flipped byte and the profile it writes. The fixture gives each run a profile path in its scratch
 * directory, and profile_kinds reads that file back through Cap'n Proto.
 */
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "profile.capnp.h"
#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/blocked_gemm.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_emulator {
namespace {

namespace fs = std::filesystem;

class BlockedGemm : public ::testing::Test {
 protected:
  // Every call names the same file, so a test has to read a profile before it starts the next run.
  GemmSettings settings(std::uint32_t dimension, std::uint32_t row, std::uint32_t column) const {
    return {.dimension = dimension,
            .check_block_row = row,
            .check_block_column = column,
            .profile_path = (scratch_.path() / "profile.capnp").string()};
  }

  // The kinds of every sample in the written profile, and whether every tile has one.
  std::pair<std::set<std::uint16_t>, bool> profile_kinds() const {
    const int fd = ::open((scratch_.path() / "profile.capnp").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::set<std::uint16_t> kinds;
    bool every_tile = true;
    {
      // The reader does not own the descriptor. The inner block ends the reader's life before the
      // descriptor is closed.
      capnp::StreamFdMessageReader reader(fd);
      const auto tiles = reader.getRoot<profile_capnp::Profile>().getTiles();
      // Tiles without a block must be listed too: even the N=128 case below places its work on
      // only 289 tiles.
      EXPECT_EQ(tiles.size(), 1472U);
      for (const auto tile : tiles) {
        every_tile = every_tile && tile.getSamples().size() > 0;
        for (const auto sample : tile.getSamples())
          kinds.insert(static_cast<std::uint16_t>(sample.getStep().getKind()));
      }
    }
    ::close(fd);
    return {kinds, every_tile};
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_F(BlockedGemm, MatchesTheHostForSeveralSizesAndWritesAFullProfile) {
  struct Case {
    std::uint32_t dimension, row, column;
  };
  // N=128 makes 16 x 16 blocks, so a block is 8 wide. N=8 is then a single block, and N=24 has 3 x
  // 3, which puts row 2 in the last row.
  for (const Case c : {Case{8, 0, 0}, Case{24, 2, 1}, Case{128, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "N=" << c.dimension);
    Card card;
    auto outcome = run_blocked_gemm(card, settings(c.dimension, c.row, c.column), {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    // The streamed text is evaluated only if the expectation fails, so the mismatch is
    // dereferenced only when there is one.
    EXPECT_FALSE(outcome->mismatch.has_value()) << outcome->mismatch->to_string();
    const auto [kinds, every_tile] = profile_kinds();
    EXPECT_EQ(kinds, (std::set<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_TRUE(every_tile);
  }
}

TEST_F(BlockedGemm, AFlippedByteOfTheResultIsCaughtOnTheCollector) {
  Card card;
  auto outcome = run_blocked_gemm(card, settings(128, 1, 1), {.corrupt = true});
  ASSERT_TRUE(outcome.has_value());
  // An ASSERT, because the lines below dereference the mismatch.
  ASSERT_TRUE(outcome->mismatch.has_value());
  // 16 x 16 blocks on tiles 0..255, operand tiles 256..287, the collector is 288.
  EXPECT_TRUE(outcome->mismatch->location.starts_with("tile 288 ")) << outcome->mismatch->to_string();
  EXPECT_NE(outcome->mismatch->location.find("as gathered on the collector"), std::string::npos);
}

TEST_F(BlockedGemm, ProfileFaultsLeaveOutAKindOrTheWholeFile) {
  // Leaving out one kind must keep the other three, and each tile must still have a sample.
  for (const StepKind omitted : {StepKind::Exchange, StepKind::Compute, StepKind::Synchronization, StepKind::Idle}) {
    SCOPED_TRACE(step_kind_name(omitted));
    Card card;
    auto outcome = run_blocked_gemm(card, settings(16, 0, 0), {.profile_without = omitted});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->mismatch.has_value());
    const auto [kinds, every_tile] = profile_kinds();
    EXPECT_FALSE(kinds.contains(static_cast<std::uint16_t>(omitted)));
    EXPECT_EQ(kinds.size(), 3U);
    EXPECT_TRUE(every_tile);
  }
  // The loop above left a profile behind, which the final check would otherwise find.
  fs::remove(scratch_.path() / "profile.capnp");
  Card card;
  auto outcome = run_blocked_gemm(card, settings(16, 0, 0), {.skip_profile = true});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->mismatch.has_value());
  EXPECT_FALSE(fs::exists(scratch_.path() / "profile.capnp"));
}

}  // namespace
}  // namespace zelk_emulator
