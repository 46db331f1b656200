/*
 * Drives the host test workload through the environment variables that configure it, covering
 * direct transfers, relays between tiles and lists of tiles. One table of cases serves two tests:
 * the first expects the data back intact, the second asks for a flipped byte and expects the
 * report to name the right tile. Each case goes from a map to parsed settings to a run on a fresh
 * Card. A final test pins the cycle count of a single relay hop.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/host_test.h"

namespace zelk_emulator {
namespace {

// Holds 86 distinct tiles: 64 in sixteen groups of four, then the 22 even numbers from 456 down to
// 414. The final 414 is the tile its case expects in the mismatch.
const std::string HOST_ROUTE_TILES =
    "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,644,734,"
    "645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,1195,1196,1286,"
    "1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,436,434,432,430,428,"
    "426,424,422,420,418,416,414";

struct Case {
  std::string name;
  std::map<std::string, std::string> environment;
  // Compared as a prefix, so the trailing space matters: without it \"tile 1\" would also accept a
  // report about tile 1471.
  std::string corrupted_tile;  // where the flipped byte must be reported
};

// With a list of tiles, the expected tile is the last one listed, so \"9,8,7\" gives tile 7.
// Without a list it is the chosen tile, tile 0 if none is chosen, or tile 1471 for a relay. The
// odd-sized case places 3 bytes at 0x7fffd, so they end exactly at 0x80000.
const Case CASES[] = {
    {"local round trip", {}, "tile 0 "},
    {"initialised D2H", {{"ZELK_HOST_TEST_D2H_ONLY", "1"}}, "tile 0 "},
    {"initialised D2D relay",
     {{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}},
     "tile 1471 "},
    {"relay along a list", {{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_TILES", "3,700,12,1400"}}, "tile 1400 "},
    {"compute relay", {{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_BYTES", "4"}}, "tile 1471 "},
    {"compute relay along a list",
     {{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_TILES", "9,8,7"}, {"ZELK_HOST_TEST_BYTES", "64"}},
     "tile 7 "},
    {"64 KiB at a high address",
     {{"ZELK_HOST_TEST_TILE", "100"}, {"ZELK_HOST_TEST_BYTES", "65536"}, {"ZELK_HOST_TEST_ADDRESS", "0x60000"}},
     "tile 100 "},
    {"remote initialised D2H",
     {{"ZELK_HOST_TEST_REMOTE_D2H", "1"}, {"ZELK_HOST_TEST_TILE", "1471"}, {"ZELK_HOST_TEST_BYTES", "8192"}},
     "tile 1471 "},
    {"two sources into disjoint host ranges",
     {{"ZELK_HOST_TEST_TILES", "1471,274"}, {"ZELK_HOST_TEST_BYTES", "64"}},
     "tile 274 "},
    {"86 host routes", {{"ZELK_HOST_TEST_TILES", HOST_ROUTE_TILES}, {"ZELK_HOST_TEST_BYTES", "64"}}, "tile 414 "},
    {"initialised D2H from a list, odd sizes",
     {{"ZELK_HOST_TEST_D2H_ONLY", "1"},
      {"ZELK_HOST_TEST_TILES", "5,6,1000"},
      {"ZELK_HOST_TEST_BYTES", "3"},
      {"ZELK_HOST_TEST_ADDRESS", "0x7fffd"}},
     "tile 1000 "},
};

TEST(HostTestWorkload, EveryCombinationComesBackIntact) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    auto settings = read_host_test_settings(Environment::from_map(c.environment));
    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    Card card;
    auto outcome = run_host_test(card, *settings, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->mismatch.has_value()) << outcome->mismatch->to_string();
  }
}

TEST(HostTestWorkload, AFlippedByteIsCaughtOnTheTileThatHoldsIt) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    auto settings = read_host_test_settings(Environment::from_map(c.environment));
    ASSERT_TRUE(settings.has_value());
    Card card;
    auto outcome = run_host_test(card, *settings, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_TRUE(outcome->mismatch.has_value());
    EXPECT_TRUE(outcome->mismatch->location.starts_with(c.corrupted_tile)) << outcome->mismatch->to_string();
  }
}

TEST(HostTestWorkload, ATimedRelayReportsTheCyclesOfItsHops) {
  auto settings = read_host_test_settings(
      Environment::from_map({{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_BYTES", "2048"}}));
  Card card;
  auto outcome = run_host_test(card, *settings, false);
  ASSERT_TRUE(outcome.has_value());
  // One hop: barrier, then 2048 bytes at one cycle each after the exchange setup.
  EXPECT_NE(outcome->summary.find("relayed over 1 hop(s) to tile 1471 in 2230 cycles"), std::string::npos)
      << outcome->summary;
}

}  // namespace
}  // namespace zelk_emulator
