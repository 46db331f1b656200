/*
 * Feeds text and map-built environments to the settings readers and checks either the parsed value
 * or the refusal that comes back. The number parsers are tested first, because the readers'
 * messages repeat their refusals with the variable's name in front. Tables hold one input per row,
 * and a row's expected value or message decides which branch of the loop checks it. Refusal texts
 * are mostly compared in full, so a change of wording in a reader has to be made here too.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zelk/emulator/card_id.h"
#include "zelk/emulator/host_write_jitter.h"
#include "zelk/emulator/settings.h"
#include "zelk/emulator/workloads/blocked_gemm.h"
#include "zelk/emulator/workloads/graph_programs.h"
#include "zelk/emulator/workloads/host_test.h"

namespace zelk_emulator {
namespace {

// Passed as the maximum where the 64-bit type itself should be the only limit.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(ParseDecimal, AcceptsPlainDigitsOnly) {
  struct Case {
    std::string text;
    std::uint64_t maximum;
    // Empty when the text must be refused; only then is the message compared.
    std::optional<std::uint64_t> value;
    std::string message;
  };
  // Limits are tested from both sides: 1471 passes with a maximum of 1471 and 1472 does not, and
  // 18446744073709551616 is 2^64, one more than the type can hold. Signs, spaces and a trailing
  // newline are refused rather than skipped, and the newline appears in the message as \x0a, which
  // keeps the message on one line.
  const Case cases[] = {
      {"0", 10, 0, ""},
      {"1471", 1471, 1471, ""},
      {"18446744073709551615", U64_MAX, U64_MAX, ""},
      {"", 10, std::nullopt, "X=\"\": is empty"},
      {"1472", 1471, std::nullopt, "X=\"1472\": is larger than the largest allowed value 1471"},
      {"18446744073709551616", U64_MAX, std::nullopt,
       "X=\"18446744073709551616\": is larger than the largest allowed value 18446744073709551615"},
      {"012", 100, std::nullopt, "X=\"012\": has leading zeros (write 12)"},
      {"-1", 10, std::nullopt, "X=\"-1\": is not a decimal number"},
      {"+1", 10, std::nullopt, "X=\"+1\": is not a decimal number"},
      {" 1", 10, std::nullopt, "X=\" 1\": is not a decimal number"},
      {"1\n", 10, std::nullopt, "X=\"1\\x0a\": is not a decimal number"},
      {"0x10", 100, std::nullopt, "X=\"0x10\": is not a decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_decimal("X", c.text, c.maximum);
    if (c.value) {
      // ASSERT stops the test here on a refusal, so the dereference below never touches a missing
      // value.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.message);
    }
  }
}

TEST(ParseHex, NeedsTheZeroXPrefix) {
  // Comparing the whole result with a number fails on a refusal as well as on a wrong value, so no
  // separate has_value check is needed. Digits may be of either case, but the prefix must be a
  // lower-case 0x.
  EXPECT_EQ(parse_hex("A", "0x60000", 0x7ffff), 0x60000U);
  EXPECT_EQ(parse_hex("A", "0xABCdef", U64_MAX), 0xabcdefU);
  EXPECT_EQ(parse_hex("A", "0x0", 1), 0U);
  // The last entry has 17 hex digits and equals 2^64, so it must be refused as too large instead
  // of wrapping round to 0.
  for (const char* bad : {"", "60000", "0X10", "0x", "0xg", "x10", "0x 1", "0x10000000000000000"}) {
    EXPECT_FALSE(parse_hex("A", bad, U64_MAX).has_value()) << bad;
  }
  // The limit is printed in hex here, matching the way the value was written, while parse_decimal
  // prints it in decimal.
  EXPECT_EQ(parse_hex("A", "0x80000", 0x7ffff).error().message(),
            "A=\"0x80000\": is larger than the largest allowed value 0x7ffff");
}

TEST(CardIdSetting, UnsetMeansNoCardNamedAndAValueIsPlainDecimal) {
  struct Case {
    std::optional<std::string> value;  // unset when empty
    // Empty in an accepted row means that no card was named, which is a valid result and not an
    // error.
    std::optional<CardId> card;
    std::string message;  // when the value is refused
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"0", 0, ""},
      {"2", 2, ""},
      {"4294967295", LARGEST_CARD_ID, ""},
      {"", std::nullopt, "ZELK_CARD_ID=\"\": is empty"},
      {"card2", std::nullopt, "ZELK_CARD_ID=\"card2\": is not a decimal number"},
      {"-1", std::nullopt, "ZELK_CARD_ID=\"-1\": is not a decimal number"},
      {"2 ", std::nullopt, "ZELK_CARD_ID=\"2 \": is not a decimal number"},
      {"0,1", std::nullopt, "ZELK_CARD_ID=\"0,1\": is not a decimal number"},
      {"02", std::nullopt, "ZELK_CARD_ID=\"02\": has leading zeros (write 2)"},
      {"4294967296", std::nullopt, "ZELK_CARD_ID=\"4294967296\": is larger than the largest allowed value 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> environment;
    // An unset variable is left out of the map altogether. An empty string is put in, and the
    // reader refuses it: unset and empty are different cases.
    if (c.value) environment.emplace(CARD_ID_VARIABLE, *c.value);
    auto card = read_card_id(Environment::from_map(environment));
    // The message decides the branch, not the card: the unset row has no card and must still
    // succeed.
    if (c.message.empty()) {
      ASSERT_TRUE(card.has_value()) << card.error().message();
      // The reader returns an optional inside its result, so this compares optionals and covers
      // the row without a card too.
      EXPECT_EQ(*card, c.card);
    } else {
      ASSERT_FALSE(card.has_value());
      EXPECT_EQ(card.error().message(), c.message);
    }
  }
}

TEST(HostTestSettings, SwitchesChooseTheTestAndDefaultsFillTheRest) {
  struct Case {
    std::map<std::string, std::string> environment;
    HostTestMode mode;
    std::vector<TileNumber> tiles;
    // Expected value of device_streams_to_host. It is true in the rows that set
    // ZELK_HOST_TEST_REMOTE_D2H or name a list of tiles, and false for a plain
    // ZELK_HOST_TEST_D2H_ONLY, although that row has the same mode as the remote one.
    bool streams;
    bool initialized_source;
  };
  // The tile list keeps the order in which it was written, so "1471,274" is not sorted. Rows that
  // name no tile get tile 0.
  const Case cases[] = {
      {{}, HostTestMode::RoundTrip, {0}, false, false},
      {{{"ZELK_HOST_TEST_D2H_ONLY", "1"}}, HostTestMode::InitializedD2h, {0}, false, false},
      {{{"ZELK_HOST_TEST_REMOTE_D2H", "1"}, {"ZELK_HOST_TEST_TILE", "1471"}},
       HostTestMode::InitializedD2h,
       {1471},
       true,
       false},
      {{{"ZELK_HOST_TEST_TILES", "1471,274"}}, HostTestMode::RoundTrip, {1471, 274}, true, false},
      {{{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}},
       HostTestMode::Relay,
       {0},
       false,
       true},
      {{{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_BYTES", "4"}},
       HostTestMode::ComputeRelay,
       {0},
       false,
       false},
  };
  for (const Case& c : cases) {
    auto settings = read_host_test_settings(Environment::from_map(c.environment));
    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    EXPECT_EQ(settings->mode, c.mode);
    EXPECT_EQ(settings->tiles, c.tiles);
    EXPECT_EQ(settings->device_streams_to_host, c.streams);
    EXPECT_EQ(settings->initialized_source, c.initialized_source);
  }
  // Only what the table leaves out is checked here: size, address and the absence of jitter when
  // nothing is set.
  const auto defaults = read_host_test_settings(Environment::from_map({}));
  EXPECT_EQ(defaults->bytes, HOST_TEST_DEFAULT_BYTES);
  EXPECT_EQ(defaults->address, HOST_TEST_DEFAULT_ADDRESS);
  EXPECT_FALSE(defaults->jitter.has_value());
}

TEST(HostTestSettings, RelayChainsRunAcrossTheCardOrAlongTheList) {
  // Turns the relay on for each case and dereferences the settings unchecked, so the environments
  // passed in must be ones that the reader accepts.
  auto chain_for = [](std::map<std::string, std::string> environment) {
    environment["ZELK_HOST_TEST_EXCHANGE"] = "1";
    return relay_chain(*read_host_test_settings(Environment::from_map(environment)));
  };
  // With no list the chain has two ends: the chosen tile sends, and the tile at the other end of
  // the card receives. Tile 0 is therefore paired with 1471, and 1471 with 0. A list is used as it
  // stands, 5 to 9 to 2.
  EXPECT_EQ(chain_for({}), (std::vector<TileNumber>{0, 1471}));
  EXPECT_EQ(chain_for({{"ZELK_HOST_TEST_TILE", "1471"}}), (std::vector<TileNumber>{1471, 0}));
  EXPECT_EQ(chain_for({{"ZELK_HOST_TEST_TILES", "5,9,2"}}), (std::vector<TileNumber>{5, 9, 2}));
}

TEST(HostTestSettings, ContradictionsNameBothVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string message;
  };
  // Two rows sit just past a limit. 0x7ff00 + 257 is 0x80001, one byte beyond the end of SRAM. The
  // 129 tiles of 524288 bytes need 67633152 bytes, where 128 tiles would need exactly 64 MiB
  // (67108864). The compute relay row sets no address, yet the message reports the default 0x0,
  // since both numbers are part of the rule.
  const Case cases[] = {
      {{{"ZELK_HOST_TEST_TILE", "1"}, {"ZELK_HOST_TEST_TILES", "2"}},
       "ZELK_HOST_TEST_TILE and ZELK_HOST_TEST_TILES are both set: name the tiles with one of them"},
      {{{"ZELK_HOST_TEST_ADDRESS", "0x7ff00"}, {"ZELK_HOST_TEST_BYTES", "257"}},
       "ZELK_HOST_TEST_ADDRESS=0x7ff00 with ZELK_HOST_TEST_BYTES=257 runs past the end of a tile's 512 KiB of SRAM "
       "(at 0x80000)"},
      {{{"ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}},
       "ZELK_HOST_TEST_INITIALIZED_EXCHANGE=\"1\" needs ZELK_HOST_TEST_EXCHANGE=\"1\": it says where the relayed data "
       "comes from"},
      {{{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_D2H_ONLY", "1"}},
       "ZELK_HOST_TEST_EXCHANGE and ZELK_HOST_TEST_D2H_ONLY are both set: a relay reads its result back from the last "
       "tile of the chain"},
      {{{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_EXCHANGE", "1"}},
       "ZELK_HOST_TEST_COMPUTE_RELAY and ZELK_HOST_TEST_EXCHANGE are both set: the compute relay is a test of its own"},
      {{{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_BYTES", "6"}},
       "ZELK_HOST_TEST_COMPUTE_RELAY=\"1\" works on 32-bit words: ZELK_HOST_TEST_BYTES=6 and "
       "ZELK_HOST_TEST_ADDRESS=0x0 must both be multiples of 4"},
      {{{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_TILES", "7"}},
       "ZELK_HOST_TEST_TILES=\"7\": a relay needs at least two tiles (the first sends, the last receives)"},
      {{{"ZELK_HOST_TEST_TILES",
         "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,"
         "31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,"
         "58,59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,"
         "85,86,87,88,89,90,91,92,93,94,95,96,97,98,99,100,101,102,103,104,105,106,107,108,"
         "109,110,111,112,113,114,115,116,117,118,119,120,121,122,123,124,125,126,127,128"},
        {"ZELK_HOST_TEST_BYTES", "524288"}},
       "ZELK_HOST_TEST_TILES (129 tiles) with ZELK_HOST_TEST_BYTES=524288 needs 67633152 bytes of host buffer, more "
       "than the 64 MiB allowed"},
  };
  for (const Case& c : cases) {
    auto settings = read_host_test_settings(Environment::from_map(c.environment));
    // The expected message is printed on failure because it is what tells the rows apart.
    ASSERT_FALSE(settings.has_value()) << c.message;
    EXPECT_EQ(settings.error().message(), c.message);
  }
}

TEST(HostWriteJitterSettings, OnlyAMaximumTurnsJitterOnButBothAreChecked) {
  using Map = std::map<std::string, std::string>;
  // The arrow goes through the outer result, so has_value asks the inner optional whether jitter
  // is on. A seed alone is accepted but leaves it off.
  EXPECT_FALSE(read_host_write_jitter(Environment::from_map({}))->has_value());
  EXPECT_FALSE(read_host_write_jitter(Environment::from_map(Map{{"ZELK_HOST_WRITE_JITTER_SEED", "7"}}))->has_value());
  auto on = read_host_write_jitter(Environment::from_map(Map{{"ZELK_HOST_WRITE_JITTER_MAX_US", "250"}}));
  // Both layers must hold a value before the double dereference below: the read succeeded, and
  // jitter is on. The seed then falls back to 0.
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_EQ((*on)->max_us, 250U);
  EXPECT_EQ((*on)->seed, 0U);
  // The last map has a malformed seed and no maximum. It must fail even though jitter would have
  // stayed off.
  for (const Map& bad : {Map{{"ZELK_HOST_WRITE_JITTER_MAX_US", ""}}, Map{{"ZELK_HOST_WRITE_JITTER_MAX_US", "1000001"}},
                         Map{{"ZELK_HOST_WRITE_JITTER_SEED", "seed"}}}) {
    auto result = read_host_write_jitter(Environment::from_map(bad));
    ASSERT_FALSE(result.has_value());
    // Each map has a single entry, so its first key is the variable that the message must start
    // with.
    EXPECT_TRUE(result.error().message().starts_with(bad.begin()->first)) << result.error().message();
  }
}

TEST(GraphProgramNames, RoundTripAndUnknownNamesListTheValidOnes) {
  // Taking the programs from all_graph_programs means that a new one is covered without a change
  // here, though the list of valid names below has to be extended by hand.
  for (const GraphProgram program : all_graph_programs()) {
    auto read =
        read_graph_program(Environment::from_map({{GRAPH_TEST_VARIABLE, std::string(graph_program_name(program))}}));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, program);
  }
  const std::string valid =
      "valid names: fanout, reduction, permutation, reduction-permutation, multicast, compiler-segmented-add";
  // A near miss gets a suggestion: "multicats" is "multicast" with its last two letters swapped.
  // The name after it resembles no program, so its message must end with the list.
  EXPECT_EQ(read_graph_program(Environment::from_map({{GRAPH_TEST_VARIABLE, "multicats"}})).error().message(),
            "ZELK_GRAPH_TEST=\"multicats\": is not a graph program; " + valid + " (did you mean \"multicast\"?)");
  EXPECT_EQ(read_graph_program(Environment::from_map({{GRAPH_TEST_VARIABLE, "matmul-everything"}})).error().message(),
            "ZELK_GRAPH_TEST=\"matmul-everything\": is not a graph program; " + valid);
  // Unlike the card ID, this variable has no unset meaning: leaving it out is an error.
  EXPECT_NE(read_graph_program(Environment::from_map({})).error().message().find("ZELK_GRAPH_TEST is not set"),
            std::string::npos);
}

TEST(GemmSettings, DefaultsAndTheCheckBlockWithinTheGrid) {
  using Map = std::map<std::string, std::string>;
  auto read = [](Map environment) {
    // Gives every case a profile path, so that the cases differ only in dimension and check block.
    // emplace would keep a path that the caller had set.
    environment.emplace(PROFILE_OUTPUT_VARIABLE, "/tmp/p");
    return read_gemm_settings(Environment::from_map(environment));
  };
  const auto defaults = read({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->dimension, GEMM_DEFAULT_DIMENSION);
  EXPECT_EQ(defaults->check_block_row, 0U);
  // Blocks are 8 wide, so a dimension of 128 has 16 per side and column 15 is the last one. The
  // value is read as row, then column.
  const auto suite = read({{GEMM_DIMENSION_VARIABLE, "128"}, {GEMM_SRAM_CHECK_BLOCK_VARIABLE, "1,15"}});
  ASSERT_TRUE(suite.has_value());
  EXPECT_EQ(suite->check_block_row, 1U);
  EXPECT_EQ(suite->check_block_column, 15U);
  // A dimension of 16 has only block columns 0 and 1, so column 2 is the first one outside.
  EXPECT_EQ(read({{GEMM_DIMENSION_VARIABLE, "16"}, {GEMM_SRAM_CHECK_BLOCK_VARIABLE, "0,2"}}).error().message(),
            "ZELK_GEMM_SRAM_CHECK_BLOCK=\"0,2\": block column 2 is outside the 2 x 2 blocks of a 16 x 16 GEMM "
            "(ZELK_GEMM_DIMENSION=16)");
  // 100 is 12 x 8 + 4 and is refused, while 296 is 37 x 8, the largest dimension accepted.
  EXPECT_EQ(read({{GEMM_DIMENSION_VARIABLE, "100"}}).error().message(),
            "ZELK_GEMM_DIMENSION=\"100\": must be a multiple of 8 from 8 to 296");
  EXPECT_TRUE(read({{GEMM_DIMENSION_VARIABLE, "296"}}).has_value());
}

}  // namespace
}  // namespace zelk_emulator
