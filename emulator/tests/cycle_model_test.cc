/*
 * Checks the cycle counts and timeline samples that a card produces when it runs a program.
 * Vertices here do no memory work and just report a number of operations, so the expected cycles
 * can be computed by hand from the model's constants. Within a step, compute comes first, then a
 * barrier, then the exchange if there is one, and a tile with nothing to do in a stretch of time
 * is recorded as idle. The tests compare samples tile by tile, and compare the card's clock with
 * the end of the last step or with another card.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/cycle_model.h"

namespace zelk_emulator {
namespace {

// The returned value is the operation count that the card charges for, so the cost of the vertex
// is set directly by the argument.
Vertex counting_vertex(TileNumber tile, std::uint64_t operations) {
  return {.tile = tile, .kernel = "Count", .run = [operations](TileMemory&) -> VertexResult { return operations; }};
}

struct Expected {
  StepKind kind;
  std::uint64_t start, end;
};

// Compares a tile's whole timeline, in order. The expected ranges passed in below join end to
// start, so a gap or an overlap in the samples would show up as a mismatch.
void expect_samples(const Card& card, TileNumber tile, const std::vector<Expected>& expected) {
  SCOPED_TRACE(testing::Message() << "tile " << tile);
  const auto samples = card.timeline().samples(tile);
  // Stops this helper when the counts differ, since the loop would otherwise index past the
  // shorter list. The calling test carries on.
  ASSERT_EQ(samples.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(samples[i].kind, expected[i].kind) << "sample " << i;
    EXPECT_EQ(samples[i].start_cycle, expected[i].start) << "sample " << i;
    EXPECT_EQ(samples[i].end_cycle, expected[i].end) << "sample " << i;
    EXPECT_EQ(samples[i].local_index, i);
  }
}

// One superstep: two vertices on tile 3 (100 and 20 operations), then tile 3
// sends 64 bytes to tile 5. Every count follows from the cycle model.
TEST(CycleModel, SuperstepCostsFollowTheModelAndEveryTileIsAccountedFor) {
  Card card;
  const Program program{
      "model",
      {{.name = "step",
        .compute = {counting_vertex(3, 100), counting_vertex(3, 20)},
        .exchange = {{.source = 3, .source_address = 0, .size = 64, .destinations = {TileDestination{5, 0}}}}}}};
  ASSERT_TRUE(card.run(program).has_value());

  // Vertices on one tile run one after the other and each pays the launch cost, so tile 3 computes
  // for two launches plus 120 operations.
  const std::uint64_t first_end = COMPUTE_VERTEX_LAUNCH_CYCLES + 100 * COMPUTE_CYCLES_PER_OPERATION;
  const std::uint64_t compute_end = first_end + COMPUTE_VERTEX_LAUNCH_CYCLES + 20 * COMPUTE_CYCLES_PER_OPERATION;
  // The barrier starts when the slowest tile has finished computing, which here is tile 3, the
  // only one with vertices.
  const std::uint64_t barrier_end = compute_end + BARRIER_CYCLES;
  const std::uint64_t exchange_end = barrier_end + EXCHANGE_SETUP_CYCLES + 64 * EXCHANGE_CYCLES_PER_BYTE;
  expect_samples(card, 3,
                 {{StepKind::Compute, 0, first_end},
                  {StepKind::Compute, first_end, compute_end},
                  {StepKind::Synchronization, compute_end, barrier_end},
                  {StepKind::Exchange, barrier_end, exchange_end}});
  // The receiver has no vertex, so it idles until the barrier, but it is busy for the same
  // exchange cycles as the sender.
  expect_samples(card, 5,
                 {{StepKind::Idle, 0, compute_end},
                  {StepKind::Synchronization, compute_end, barrier_end},
                  {StepKind::Exchange, barrier_end, exchange_end}});
  // A tile that neither computes nor exchanges still gets samples up to the end of the step, so
  // its timeline is as long as the others.
  expect_samples(card, 1471,
                 {{StepKind::Idle, 0, compute_end},
                  {StepKind::Synchronization, compute_end, barrier_end},
                  {StepKind::Idle, barrier_end, exchange_end}});
  EXPECT_EQ(card.cycle(), exchange_end);
  // The exchange is sample 3 on tile 3, after two compute samples and the barrier, but sample 2 on
  // tile 5, which has a single idle sample in front of the barrier.
  EXPECT_EQ(card.timeline().samples(3)[3].bytes_sent, 64U);
  EXPECT_EQ(card.timeline().samples(5)[2].bytes_received, 64U);
  EXPECT_EQ(card.timeline().samples(3)[0].operations, 100U);
  // Samples refer to names through the timeline's name lookup. The operation joins the program and
  // step names with a slash.
  EXPECT_EQ(card.timeline().name(card.timeline().samples(3)[0].operation), "model/step");
  EXPECT_EQ(card.timeline().name(card.timeline().samples(3)[0].kernel), "Count");
}

TEST(CycleModel, PhasesAndEpochsNumberTheStepsAndRunsAndClocksCarryOn) {
  Card card;
  // Step "b" has neither compute nor exchange, so it costs a barrier and nothing else. Step "a"
  // has no exchange, so it ends at its barrier.
  const Program program{"twice", {{.name = "a", .compute = {counting_vertex(0, 1)}}, {.name = "b"}}};
  ASSERT_TRUE(card.run(program).has_value());
  const std::uint64_t after_first = card.cycle();
  ASSERT_TRUE(card.run(program).has_value());
  EXPECT_EQ(card.cycle(), 2 * after_first);  // the same program costs the same every time

  const auto samples = card.timeline().samples(0);
  ASSERT_EQ(samples.size(), 6U);  // compute, sync, sync per run
  // The phase is the index of the step and starts again at 0 in each run, while the epoch counts
  // the runs on this card. Sample 3 is therefore phase 0 of epoch 1.
  const std::uint32_t expected_phase[] = {0, 0, 1, 0, 0, 1};
  const std::uint32_t expected_epoch[] = {0, 0, 0, 1, 1, 1};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].phase, expected_phase[i]) << i;
    EXPECT_EQ(samples[i].epoch, expected_epoch[i]) << i;
  }
  // The second run starts where the first one ended instead of at cycle 0.
  EXPECT_EQ(samples[3].start_cycle, after_first);
}

TEST(CycleModel, AMulticastLeavesItsSourceOnce) {
  Card card;
  Transfer multicast{.source = 0, .source_address = 0, .size = 100};
  // Ten destinations for one 100-byte transfer. The source must be charged for 100 bytes, not
  // 1000.
  for (TileNumber tile = 1; tile <= 10; ++tile) multicast.destinations.push_back(TileDestination{tile, 0});
  ASSERT_TRUE(card.run(Program{"fan", {{.name = "out", .exchange = {multicast}}}}).has_value());
  // The exchange is the last thing in the program's only step, so it is the last sample on the
  // source tile.
  const Sample& source = card.timeline().samples(0).back();
  EXPECT_EQ(source.bytes_sent, 100U);
  EXPECT_EQ(source.end_cycle - source.start_cycle, EXCHANGE_SETUP_CYCLES + 100 * EXCHANGE_CYCLES_PER_BYTE);
}

TEST(CycleModel, ACardWithoutSamplesCountsTheSameCyclesAndKeepsNoSamples) {
  const Program program{
      "model",
      {{.name = "step",
        .compute = {counting_vertex(3, 100), counting_vertex(3, 20)},
        .exchange = {{.source = 3, .source_address = 0, .size = 64, .destinations = {TileDestination{5, 0}}}}},
       {.name = "idle"}}};
  Card recording;
  // Turning samples off must change only what is kept, not how time is counted.
  Card silent(CardOptions{.record_samples = false});
  // Two runs, so that the clocks are also compared after carrying over from an earlier run.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(recording.run(program).has_value());
    ASSERT_TRUE(silent.run(program).has_value());
    EXPECT_EQ(silent.cycle(), recording.cycle()) << "run " << run;
  }
  EXPECT_GT(recording.timeline().sample_count(), 0U);
  EXPECT_EQ(silent.timeline().sample_count(), 0U);
  // Covers a tile without work, the computing sender, the receiver and the last tile of the card.
  for (const TileNumber tile : {TileNumber{0}, TileNumber{3}, TileNumber{5}, TileNumber{1471}}) {
    EXPECT_TRUE(silent.timeline().samples(tile).empty()) << "tile " << tile;
  }
}

}  // namespace
}  // namespace zelk_emulator
