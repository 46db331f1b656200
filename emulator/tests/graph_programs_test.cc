/*
 * Runs two families of workloads on an emulated Card: a fixed set of graph programs and exchange
 * graphs generated from a seed. Each is run unharmed, where no mismatch may be reported, and with
 * a flipped byte, where one must be. An outcome without a value means the run itself failed, while
 * a mismatch means it finished with wrong data, so the tests check the two in that order. Runs
 * that are compared use a Card of their own.
 */
#include <gtest/gtest.h>

#include "zelk/emulator/card.h"
#include "zelk/emulator/exchange_validation.h"
#include "zelk/emulator/workloads/graph_programs.h"
#include "zelk/emulator/workloads/random_exchange_graph.h"

namespace zelk_emulator {
namespace {

TEST(GraphPrograms, EachMatchesItsHostModelOverAllTiles) {
  for (const GraphProgram program : all_graph_programs()) {
    SCOPED_TRACE(graph_program_name(program));
    Card card;
    auto outcome = run_graph_program(card, program, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->mismatch.has_value()) << outcome->mismatch->to_string();
    EXPECT_TRUE(outcome->summary.starts_with(graph_program_name(program))) << outcome->summary;
    // Every program reaches the whole card.
    EXPECT_EQ(card.touched_tile_count(), TILE_COUNT);
  }
}

TEST(GraphPrograms, EachCatchesAFlippedResultByte) {
  for (const GraphProgram program : all_graph_programs()) {
    SCOPED_TRACE(graph_program_name(program));
    Card card;
    auto outcome = run_graph_program(card, program, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_TRUE(outcome->mismatch.has_value());
    EXPECT_TRUE(outcome->mismatch->location.starts_with("tile ")) << outcome->mismatch->to_string();
  }
}

TEST(GraphPrograms, TheReductionTreeSpansElevenRounds) {
  Card card;
  auto outcome = run_graph_program(card, GraphProgram::Reduction, false);
  ASSERT_TRUE(outcome.has_value());
  // log2(1472) rounded up is 11 exchange rounds, plus the final add.
  EXPECT_NE(outcome->summary.find("in 12 supersteps"), std::string::npos) << outcome->summary;
  // Phases count from 0, so the last sample on tile 0 belonging to phase 11 confirms the twelfth
  // superstep.
  EXPECT_EQ(card.timeline().samples(0).back().phase, 11U);
}

TEST(RandomExchangeGraph, TheSameSeedBuildsTheSameValidGraph) {
  // Flattens a graph into numbers so that two graphs can be compared with one vector comparison.
  // Order counts: the same transfers in another sequence give another fingerprint. A transfer
  // packs its source from bit 48, its size from bit 32 and its address below. std::get throws if a
  // destination is not a TileDestination, so a new kind of destination needs a branch here.
  auto fingerprint = [](const RandomExchangeGraph& graph) {
    std::vector<std::uint64_t> out;
    for (const RandomRegion& region : graph.regions) out.push_back(std::uint64_t{region.tile} << 32 | region.address);
    for (const auto& phase : graph.phases) {
      for (const Transfer& transfer : phase) {
        out.push_back(std::uint64_t{transfer.source} << 48 | std::uint64_t{transfer.size} << 32 |
                      transfer.source_address);
        for (const Destination& d : transfer.destinations) {
          const auto& tile = std::get<TileDestination>(d);
          out.push_back(std::uint64_t{tile.tile} << 32 | tile.address);
        }
      }
    }
    return out;
  };
  EXPECT_EQ(fingerprint(build_random_exchange_graph(42)), fingerprint(build_random_exchange_graph(42)));
  EXPECT_NE(fingerprint(build_random_exchange_graph(42)), fingerprint(build_random_exchange_graph(43)));

  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const RandomExchangeGraph graph = build_random_exchange_graph(seed);
    ASSERT_GE(graph.phases.size(), 3U);
    // Collected over all phases of one graph: a single transfer with two or more destinations is
    // enough, but each seed must yield one.
    bool multicast = false;
    for (const auto& phase : graph.phases) {
      ASSERT_FALSE(phase.empty());
      auto valid = validate_exchange(phase, 0);
      ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
      for (const Transfer& transfer : phase) multicast |= transfer.destinations.size() > 1;
    }
    EXPECT_TRUE(multicast);
  }
}

TEST(RandomExchangeGraph, RunsCorrectlyAndCatchesAFlippedByte) {
  // The second seed has bits set in its upper half, so the run also covers seeds that do not fit
  // in 32 bits. Both cards run the same graph, which leaves the flipped byte as the only
  // difference asked for.
  for (const std::uint64_t seed : {1ULL, 0x6a09e667f3bcc909ULL}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const RandomExchangeGraph graph = build_random_exchange_graph(seed);
    Card good;
    auto outcome = run_random_exchange_graph(good, graph, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->mismatch.has_value()) << outcome->mismatch->to_string();
    Card bad;
    auto caught = run_random_exchange_graph(bad, graph, true);
    ASSERT_TRUE(caught.has_value());
    EXPECT_TRUE(caught->mismatch.has_value());
  }
}

}  // namespace
}  // namespace zelk_emulator
