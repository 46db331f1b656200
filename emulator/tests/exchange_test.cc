/*
 * Checks the exchange phase, in which transfers copy bytes from a source tile to other tiles or to
 * a host buffer. The first test calls the validator directly with lists of transfers and compares
 * the exact message. The others run whole programs on a card: they write patterns through the host
 * interface, run, and read the destination tiles back. Together they hold the rule that within one
 * phase no byte is written twice or both read and written, and that a step which breaks it moves
 * nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/exchange_validation.h"
#include "zelk/emulator/workloads/data_pattern.h"

namespace zelk_emulator {
namespace {

// Lets a transfer in the tables below fit on one line: source tile, source address, size,
// destinations.
Transfer copy(TileNumber source, std::uint32_t source_address, std::uint32_t size, std::vector<Destination> to) {
  return {.source = source, .source_address = source_address, .size = size, .destinations = std::move(to)};
}

struct ValidationCase {
  std::string name;
  std::vector<Transfer> transfers;
  std::optional<EmulatorError::Kind> kind;  // nothing: the phase is valid
  std::string message;
};

TEST(ValidateExchange, AcceptsDisjointPhasesAndNamesTheFirstConflictOrBadRange) {
  // Ranges include their last byte in the messages, in hex for tiles and in decimal for the host
  // buffer. In "overlapping writes" the transfers cover 0x0..0x3f and 0x3c..0x7b, so they share
  // 0x3c..0x3f. In the case with the long read, tile 6 is read at 0..99 and 10..19 and written at
  // 50..59. Comparing the write only with the nearest earlier read, which ends at 19, would miss
  // the conflict with the first one.
  const std::vector<ValidationCase> cases = {
      {"adjacent writes on one tile",
       {copy(1, 0, 64, {TileDestination{5, 0x0}}), copy(2, 0, 64, {TileDestination{5, 0x40}})},
       std::nullopt,
       ""},
      {"several transfers read the same bytes",
       {copy(1, 0, 64, {TileDestination{2, 0}}), copy(1, 0, 64, {TileDestination{3, 0}})},
       std::nullopt,
       ""},
      {"a receiver sends other bytes in the same phase",
       {copy(1, 0, 64, {TileDestination{2, 0x100}}), copy(2, 0, 64, {TileDestination{3, 0x100}})},
       std::nullopt,
       ""},
      {"overlapping writes",
       {copy(1, 0, 64, {TileDestination{5, 0x0}}), copy(2, 0, 64, {TileDestination{5, 0x3c}})},
       EmulatorError::Kind::ExchangeConflict,
       "tile 5 bytes 0x3c..0x3f are written twice in one exchange phase (transfers 0 and 1)"},
      {"one multicast reaching the same bytes twice",
       {copy(1, 0, 16, {TileDestination{4, 0x10}, TileDestination{4, 0x18}})},
       EmulatorError::Kind::ExchangeConflict,
       "tile 4 bytes 0x18..0x1f are written twice in one exchange phase (transfers 0 and 0)"},
      {"a write overlapping a long read behind a short one",
       {copy(6, 0, 100, {TileDestination{7, 0}}), copy(6, 10, 10, {TileDestination{8, 0}}),
        copy(9, 0, 10, {TileDestination{6, 50}})},
       EmulatorError::Kind::ExchangeConflict,
       "tile 6 bytes 0x32..0x3b are read by transfer 0 and written by transfer 2 in one exchange phase"},
      {"bytes read and written in one phase",
       {copy(1, 0, 64, {TileDestination{2, 0x100}}), copy(2, 0x120, 64, {TileDestination{3, 0}})},
       EmulatorError::Kind::ExchangeConflict,
       "tile 2 bytes 0x120..0x13f are read by transfer 1 and written by transfer 0 in one exchange phase"},
      {"host ranges written twice",
       {copy(1, 0, 64, {HostDestination{0}}), copy(2, 0, 64, {HostDestination{32}})},
       EmulatorError::Kind::ExchangeConflict,
       "host buffer bytes 32..63 are written twice in one exchange phase (transfers 0 and 1)"},
      {"host range past the buffer",
       {copy(1, 0, 64, {HostDestination{96}})},
       EmulatorError::Kind::OutOfBounds,
       "transfer 0 destination: host buffer: 64 bytes at offset 96 run past its end at 128 bytes"},
      {"source past the SRAM",
       {copy(1, TILE_SRAM_BYTES - 32, 64, {TileDestination{2, 0}})},
       EmulatorError::Kind::OutOfBounds,
       "transfer 0 source: tile 1: 64 bytes at 0x7ffe0 run past the end of its 512 KiB of SRAM"},
      {"destination off the card",
       {copy(1, 0, 64, {TileDestination{2, 0}}), copy(1, 0, 64, {TileDestination{1472, 0}})},
       EmulatorError::Kind::NoSuchTile,
       "transfer 1 destination: tile 1472 does not exist: the card has tiles 0 to 1471"},
      {"zero bytes",
       {copy(1, 0, 0, {TileDestination{2, 0}})},
       EmulatorError::Kind::EmptyTransfer,
       "transfer 0 moves 0 bytes"},
      {"no destination", {copy(1, 0, 8, {})}, EmulatorError::Kind::EmptyTransfer, "transfer 0 has no destination"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The host buffer is taken to be 128 bytes long, so 64 bytes at offset 96 would end at 160 and
    // are refused, while 32..95 fits and can only fail as a conflict.
    auto result = validate_exchange(c.transfers, 128);
    if (!c.kind) {
      // The error is evaluated only if the check fails, so a valid result is never asked for one.
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.kind);
    // The text also fixes which transfer numbers are reported, counted from 0 in the order of the
    // list. A multicast that overlaps itself names the same transfer twice.
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// GoogleTest builds a new fixture for each test, so each one starts with a card of its own and
// unwritten tiles.
class CardExchange : public ::testing::Test {
 protected:
  std::vector<std::byte> write_pattern(TileNumber tile, std::uint32_t address, std::uint32_t size) {
    std::vector<std::byte> data = pattern_bytes(tile, address, size, HOST_PATTERN);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns data.
    EXPECT_TRUE(card_.host_write(tile, address, data).has_value());
    return data;
  }
  std::vector<std::byte> read(TileNumber tile, std::uint32_t address, std::uint32_t size) {
    // Sized before the call, since the length of the buffer is what tells host_read how much to
    // read.
    std::vector<std::byte> data(size);
    EXPECT_TRUE(card_.host_read(tile, address, data).has_value());
    return data;
  }

  Card card_;
};

TEST_F(CardExchange, MulticastReachesEveryTileAndTheHost) {
  const auto sent = write_pattern(7, 0x200, 48);
  // The fill value shows which host bytes the exchange wrote. The 48 bytes go to offset 16 and end
  // exactly at 64, so the first 16 must keep 0xee.
  std::vector<std::byte> host(64, std::byte{0xee});
  const Program program{
      "multicast",
      {{.name = "send",
        .exchange = {
            copy(7, 0x200, 48, {TileDestination{8, 0x0}, TileDestination{1471, 0x7ffd0}, HostDestination{16}})}}}};
  // The host buffer is passed along with the program, and host destinations are offsets into it.
  // The block for tile 1471 also ends exactly at a limit: 0x7ffd0 + 48 is 0x80000, the size of the
  // SRAM.
  ASSERT_TRUE(card_.run(program, host).has_value());
  EXPECT_EQ(read(8, 0x0, 48), sent);
  EXPECT_EQ(read(1471, 0x7ffd0, 48), sent);
  EXPECT_EQ(std::vector<std::byte>(host.begin() + 16, host.end()), sent);
  EXPECT_EQ(std::vector<std::byte>(host.begin(), host.begin() + 16), std::vector<std::byte>(16, std::byte{0xee}));
}

TEST_F(CardExchange, TwoTilesSwapBlocksInOnePhase) {
  const auto from_a = write_pattern(1, 0, 64);
  const auto from_b = write_pattern(2, 0, 64);
  // Each tile is read at 0..63 and written at 64..127, so both directions fit in one phase.
  // Swapping in place would read and write the same bytes and be refused.
  const Program program{
      "swap",
      {{.name = "swap",
        .exchange = {copy(1, 0, 64, {TileDestination{2, 64}}), copy(2, 0, 64, {TileDestination{1, 64}})}}}};
  ASSERT_TRUE(card_.run(program).has_value());
  EXPECT_EQ(read(2, 64, 64), from_a);
  EXPECT_EQ(read(1, 64, 64), from_b);
}

TEST_F(CardExchange, RejectsAConflictingStepBeforeMovingAnyOfItsBytes) {
  const auto data = write_pattern(1, 0, 64);
  // Step 0 is valid. In step 1 the two transfers write 0..63 and 32..95 on tile 3, so they collide
  // on 0x20..0x3f.
  const Program program{
      "relay",
      {{.name = "good", .exchange = {copy(1, 0, 64, {TileDestination{2, 0}})}},
       {.name = "bad",
        .exchange = {copy(2, 0, 64, {TileDestination{3, 0}}), copy(1, 0, 64, {TileDestination{3, 32}})}}}};
  auto ran = card_.run(program);
  ASSERT_FALSE(ran.has_value());
  // The run puts the program name, the step number and the step name in front of the validator's
  // own message.
  EXPECT_EQ(ran.error().to_string(),
            "ExchangeConflict: program \"relay\" step 1 \"bad\": tile 3 bytes 0x20..0x3f are written twice in one "
            "exchange phase (transfers 0 and 1)");
  EXPECT_EQ(read(2, 0, 64), data);                                     // step 0 ran
  // The first transfer of the bad step would be valid alone, yet none of its bytes may arrive.
  // Tile 3 was never written, so it reads as zeros.
  EXPECT_EQ(read(3, 0, 64), std::vector<std::byte>(64, std::byte{}));  // step 1 did not
}

TEST_F(CardExchange, VertexErrorsCarryTheProgramStepKernelAndTile) {
  const Program program{
      "broken",
      {{.name = "compute", .compute = {{.tile = 4, .kernel = "Overrun", .run = [](TileMemory& memory) -> VertexResult {
                                          // Starts 4 bytes before the end and asks for 8, so the
                                          // second half lies outside the tile.
                                          auto bytes = memory.bytes(TILE_SRAM_BYTES - 4, 8);
                                          // The vertex passes the memory error on unchanged. The
                                          // program, step, kernel and tile in the final message
                                          // are added by the run.
                                          if (!bytes) return std::unexpected(bytes.error());
                                          return 1;
                                        }}}}}};
  auto ran = card_.run(program);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().to_string(),
            "OutOfBounds: program \"broken\" step 0 \"compute\": vertex Overrun on tile 4: tile 4: 8 bytes at 0x7fffc "
            "run past the end of its 512 KiB of SRAM");
}

}  // namespace
}  // namespace zelk_emulator
