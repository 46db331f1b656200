/*
 * Checks how a recorded CycleTimeline becomes a Cap'n Proto profile, first as a message in memory
 * and then as a file. Samples are recorded by logical tile but listed by physical tile, so the
 * tests read them back at translated positions. Options can leave out one step kind or multiply
 * the cycle counts, and the tests show what must still hold afterwards: no tile is empty,
 * neighbouring samples still meet and counts fit in 32 bits. The file tests look at the directory
 * as well as the contents, to see what a write leaves behind.
 */
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "profile.capnp.h"
#include "zelk/emulator/card.h"
#include "zelk/emulator/cycle_model.h"
#include "zelk/emulator/profile_writer.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_emulator {
namespace {

namespace fs = std::filesystem;

// Converts by number, not by name, so it is right only while the schema's enumerators and the
// emulator's StepKind have the same values in the same order.
StepKind kind_of(profile_capnp::StepKind kind) { return static_cast<StepKind>(static_cast<std::uint16_t>(kind)); }

// A card after a program that produces every step kind: a vertex on logical
// tile 1, an exchange from it to logical tile 46, everyone else idle.
Card card_with_every_kind() {
  // Only tiles 1 and 46 take part in the work. The vertex reports 10 cycles, and the exchange
  // sends 8 bytes, two numbers that the first test finds again in the sample metadata.
  Card card;
  const Program program{
      "all-kinds",
      {{.name = "step",
        .compute = {{.tile = 1,
                     .kernel = "Touch",
                     .run = [](TileMemory&) -> VertexResult { return 10; },
                     .metadata = {{"purpose", "test"}}}},
        .exchange = {{.source = 1, .source_address = 0, .size = 8, .destinations = {TileDestination{46, 0}}}}}}};
  EXPECT_TRUE(card.run(program).has_value());
  return card;
}

TEST(BuildProfile, ListsEveryPhysicalTileInOrderWithItsOwnSamples) {
  const Card card = card_with_every_kind();
  capnp::MallocMessageBuilder message;
  auto summary = build_profile(card.timeline(), {}, message);
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->tile_count, 1472U);

  const auto profile = message.getRoot<profile_capnp::Profile>().asReader();
  EXPECT_EQ(profile.getSchemaVersion(), 3U);
  EXPECT_EQ(profile.getClockHz(), CLOCK_HZ);
  ASSERT_EQ(profile.getTiles().size(), 1472U);
  std::size_t samples = 0;
  for (unsigned physical = 0; physical < 1472; ++physical) {
    // The position in the list must equal the physical number, because the tests below index the
    // list directly by physical tile.
    ASSERT_EQ(profile.getTiles()[physical].getPhysicalTile(), physical);
    ASSERT_GT(profile.getTiles()[physical].getSamples().size(), 0U) << physical;
    samples += profile.getTiles()[physical].getSamples().size();
  }
  EXPECT_EQ(samples, summary->sample_count);

  // Logical tile 1 is physical tile 2, logical 46 is physical 1409.
  const auto computed = profile.getTiles()[2].getSamples()[0];
  EXPECT_EQ(kind_of(computed.getStep().getKind()), StepKind::Compute);
  EXPECT_EQ(computed.getStep().getKernel(), "Touch");
  EXPECT_EQ(computed.getStep().getOperation(), "all-kinds/step");
  // A compute sample lasts longer than its vertex reports: the launch cost is added to the 10
  // cycles.
  EXPECT_EQ(computed.getEndCycle() - computed.getStartCycle(), COMPUTE_VERTEX_LAUNCH_CYCLES + 10);
  // The profile puts its own \"operations\" entry, the vertex's 10 cycles without the launch cost,
  // ahead of the metadata given with the vertex.
  ASSERT_EQ(computed.getStep().getMetadata().size(), 2U);
  EXPECT_EQ(computed.getStep().getMetadata()[0].getName(), "operations");
  EXPECT_EQ(computed.getStep().getMetadata()[0].getValue(), "10");
  EXPECT_EQ(computed.getStep().getMetadata()[1].getName(), "purpose");

  const auto received = profile.getTiles()[1409].getSamples();
  // The receiver runs no vertex, yet two samples precede its exchange, so the exchange is found at
  // index 2.
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(kind_of(received[2].getStep().getKind()), StepKind::Exchange);
  EXPECT_EQ(received[2].getStep().getMetadata()[1].getName(), "bytes_received");
  EXPECT_EQ(received[2].getStep().getMetadata()[1].getValue(), "8");
}

TEST(BuildProfile, LeavesOutTheAskedKindButNeverEmptiesATile) {
  for (const StepKind omitted : {StepKind::Exchange, StepKind::Compute, StepKind::Synchronization, StepKind::Idle}) {
    SCOPED_TRACE(step_kind_name(omitted));
    const Card card = card_with_every_kind();
    capnp::MallocMessageBuilder message;
    ASSERT_TRUE(build_profile(card.timeline(), {.omitted_kind = omitted}, message).has_value());
    // Gathered over all tiles. Expecting exactly three kinds shows both that the omitted one is
    // gone everywhere, even where a tile had to be relabelled, and that the others survived.
    std::set<StepKind> present;
    for (const auto tile : message.getRoot<profile_capnp::Profile>().asReader().getTiles()) {
      ASSERT_GT(tile.getSamples().size(), 0U) << tile.getPhysicalTile();
      for (const auto sample : tile.getSamples()) present.insert(kind_of(sample.getStep().getKind()));
    }
    EXPECT_FALSE(present.contains(omitted));
    EXPECT_EQ(present.size(), 3U);
  }
}

// Logical tile 0 is recorded with idle samples only, so leaving out Idle would empty it. Its first
// sample is then kept under another kind.
TEST(BuildProfile, RelabelsATileWhoseOnlySamplesAreLeftOut) {
  CycleTimeline timeline;
  timeline.record(0, {.kind = StepKind::Idle, .start_cycle = 0, .end_cycle = 40});
  timeline.record(0, {.kind = StepKind::Idle, .start_cycle = 40, .end_cycle = 90});
  timeline.record(1, {.kind = StepKind::Synchronization, .start_cycle = 0, .end_cycle = 90});

  struct Case {
    StepKind omitted;
    StepKind tile0_kind;  // logical tile 0 is physical tile 0
  };
  for (const Case c :
       {Case{StepKind::Idle, StepKind::Synchronization}, Case{StepKind::Synchronization, StepKind::Idle}}) {
    capnp::MallocMessageBuilder message;
    ASSERT_TRUE(build_profile(timeline, {.omitted_kind = c.omitted}, message).has_value());
    const auto tiles = message.getRoot<profile_capnp::Profile>().asReader().getTiles();
    // Leaving out Idle keeps one of the two samples, relabelled as Synchronization. Leaving out
    // Synchronization does not touch this tile, so both stay as Idle. The first sample ends at
    // cycle 40 either way, which shows that relabelling does not stretch it to the run's end at
    // 90.
    ASSERT_EQ(tiles[0].getSamples().size(), c.omitted == StepKind::Idle ? 1U : 2U);
    EXPECT_EQ(kind_of(tiles[0].getSamples()[0].getStep().getKind()), c.tile0_kind);
    EXPECT_EQ(tiles[0].getSamples()[0].getEndCycle(), 40U);
  }
}

// The filler sample takes its end from the longest recording on the card, here the 500 cycles of
// tile 0, so that a silent tile still covers the run.
TEST(BuildProfile, ATileWithNothingRecordedWasIdleForTheWholeRun) {
  CycleTimeline timeline;
  timeline.record(0, {.kind = StepKind::Compute, .start_cycle = 0, .end_cycle = 500});
  capnp::MallocMessageBuilder message;
  ASSERT_TRUE(build_profile(timeline, {}, message).has_value());
  const auto other = message.getRoot<profile_capnp::Profile>().asReader().getTiles()[700].getSamples();
  ASSERT_EQ(other.size(), 1U);
  EXPECT_EQ(kind_of(other[0].getStep().getKind()), StepKind::Idle);
  EXPECT_EQ(other[0].getStartCycle(), 0U);
  EXPECT_EQ(other[0].getEndCycle(), 500U);
}

TEST(BuildProfile, MultipliesEveryCycleCountByTheFactorRoundingDown) {
  CycleTimeline timeline;
  timeline.record(0, {.kind = StepKind::Compute, .start_cycle = 0, .end_cycle = 3});
  timeline.record(0, {.kind = StepKind::Synchronization, .start_cycle = 3, .end_cycle = 7});
  // An empty sample, starting and ending at 7, must come through as it is and not be dropped.
  timeline.record(0, {.kind = StepKind::Exchange, .start_cycle = 7, .end_cycle = 7});
  timeline.record(0, {.kind = StepKind::Idle, .start_cycle = 7, .end_cycle = 999});

  struct Case {
    std::uint32_t thousandths;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tile0;  // start and end of each sample
    std::uint32_t idle_end;                                      // of a tile with nothing recorded: the run's end
  };
  // Starts and ends are scaled one by one and rounded down. At 1500, 3 becomes 4.5 and then 4,
  // both as the end of the first sample and as the start of the second, so no gap opens between
  // them. At 1002, 999 becomes 1000.998 and then 1000.
  const Case cases[] = {
      {1000, {{0, 3}, {3, 7}, {7, 7}, {7, 999}}, 999},
      {1500, {{0, 4}, {4, 10}, {10, 10}, {10, 1498}}, 1498},
      {1001, {{0, 3}, {3, 7}, {7, 7}, {7, 999}}, 999},
      {1002, {{0, 3}, {3, 7}, {7, 7}, {7, 1000}}, 1000},
      {1000000, {{0, 3000}, {3000, 7000}, {7000, 7000}, {7000, 999000}}, 999000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thousandths);
    capnp::MallocMessageBuilder message;
    ASSERT_TRUE(build_profile(timeline, {.cycle_factor_thousandths = c.thousandths}, message).has_value());
    const auto tiles = message.getRoot<profile_capnp::Profile>().asReader().getTiles();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tile0;
    for (const auto sample : tiles[0].getSamples()) tile0.emplace_back(sample.getStartCycle(), sample.getEndCycle());
    EXPECT_EQ(tile0, c.tile0);
    ASSERT_EQ(tiles[700].getSamples().size(), 1U);
    EXPECT_EQ(tiles[700].getSamples()[0].getStartCycle(), 0U);
    EXPECT_EQ(tiles[700].getSamples()[0].getEndCycle(), c.idle_end);
  }
}

// The largest count that fits is 4294967295, and it is the rounded product that is held against
// it. At 1.5, 2863311530 gives exactly that and passes, while 2863311531 gives 4294967296.5,
// rounded down to 4294967296, and is refused. A run already too long before scaling gets the
// shorter message, whatever the factor.
TEST(BuildProfile, RefusesCycleCountsBeyond32BitsAlsoOnceMultiplied) {
  struct Case {
    std::uint64_t end_cycle;
    std::uint32_t thousandths;
    std::string error;  // empty: the profile is built
  };
  const Case cases[] = {
      {(1ULL << 32) - 1, 1000, ""},
      {1ULL << 32, 1000, "the run lasted 4294967296 cycles, more than a profile's 32-bit cycle counts can hold"},
      {1ULL << 32, 1500, "the run lasted 4294967296 cycles, more than a profile's 32-bit cycle counts can hold"},
      {4294967, 1000000, ""},  // 4294967000 cycles
      {4294968, 1000000,
       "the run lasted 4294968 cycles, 4294968000 once multiplied by 1000, more than a profile's 32-bit cycle "
       "counts can hold"},
      {2863311531, 1500,
       "the run lasted 2863311531 cycles, 4294967296 once multiplied by 1.5, more than a profile's 32-bit cycle "
       "counts can hold"},
      {2863311530, 1500, ""},  // 4294967295 cycles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.end_cycle) + " x " + std::to_string(c.thousandths) + "/1000");
    CycleTimeline timeline;
    // One long sample on one tile is enough, since the limit concerns the length of the whole run.
    timeline.record(5, {.kind = StepKind::Compute, .start_cycle = 0, .end_cycle = c.end_cycle});
    capnp::MallocMessageBuilder message;
    auto built = build_profile(timeline, {.cycle_factor_thousandths = c.thousandths}, message);
    if (c.error.empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().to_string();
      continue;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), EmulatorError::Kind::CycleOverflow);
    EXPECT_EQ(built.error().message(), c.error);
  }
}

// Gives each test a scratch directory of its own and a way to list it, so that a leftover file
// shows up as an extra name.
class ProfileFile : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  zelk_testing::ScratchDirectory scratch_;
};

TEST_F(ProfileFile, ReplacesAnOlderFileAndLeavesNoTemporaryBehind) {
  // Not valid UTF-8: the path is bytes, passed through untouched.
  const std::string path = (scratch_.path() / "profile-\xff.capnp").string();
  {
    // Puts a file with other contents at the target path, so the write has to replace something.
    // The descriptor is closed before the profile is written.
    const int older = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(older, 0);
    ASSERT_EQ(::write(older, "older", 5), 5);
    ::close(older);
  }
  const Card card = card_with_every_kind();
  auto written = write_profile_file(card.timeline(), {}, path);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // Exactly one name may remain, with its \\xff byte intact. A temporary file left beside it would
  // make the list longer.
  EXPECT_EQ(entries(), std::vector<std::string>{"profile-\xff.capnp"});

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // The profile is a view into memory the reader owns, and the reader works on the descriptor.
    // The inner block ends both before the descriptor is closed.
    capnp::StreamFdMessageReader reader(fd);
    const auto profile = reader.getRoot<profile_capnp::Profile>();
    EXPECT_EQ(profile.getTiles().size(), 1472U);
    EXPECT_EQ(profile.getSchemaVersion(), 3U);
  }
  ::close(fd);
}

TEST_F(ProfileFile, AnUnwritableDirectoryIsAnErrorThatCreatesNothing) {
  // The parent directory \"missing\" is not created, so the file cannot be opened there. The error
  // must name the path, and the listing must stay empty, which also rules out creating the
  // directory on the way.
  const std::string path = (scratch_.path() / "missing" / "profile.capnp").string();
  // The temporary Card lives until the end of this full expression, so its timeline remains valid
  // for the whole call.
  auto written = write_profile_file(card_with_every_kind().timeline(), {}, path);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), EmulatorError::Kind::Io);
  EXPECT_NE(written.error().message().find("missing/profile.capnp"), std::string::npos) << written.error().message();
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace zelk_emulator
