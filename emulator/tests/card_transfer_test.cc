/*
 * Checks host transfers to and from the tile memory of an emulated card, and the random delays
 * that can be added to host writes. The transfer tests mostly write bytes, read the same range
 * back and compare, so a call that reports success but moves the wrong bytes still fails. The
 * rejection test looks at the error and then at the card's counters, which must still be zero. The
 * last test predicts the delay a card has added up by drawing from a second generator with the
 * same settings.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/host_write_jitter.h"
#include "zelk/emulator/workloads/data_pattern.h"

namespace zelk_emulator {
namespace {

std::vector<std::byte> pattern(TileNumber tile, std::uint32_t address, std::size_t size) {
  return pattern_bytes(tile, address, size, HOST_PATTERN);
}

TEST(CardHostTransfers, RoundTripsAtTheEdgesOfATile) {
  struct Case {
    TileNumber tile;
    std::uint32_t address;
    std::uint32_t size;
  };
  // A tile holds 0x80000 bytes, so the second case is the last byte of the last tile and the
  // fourth fills a tile exactly. The last case covers bytes 4095 to 8192: one byte below 4096, a
  // full 4096 bytes, and one byte at 8192, so it starts and ends off any 4 KiB boundary.
  const Case cases[] = {
      {0, 0, 1}, {1471, TILE_SRAM_BYTES - 1, 1}, {100, 0x60000, 65536}, {5, 0, TILE_SRAM_BYTES}, {7, 4095, 4098},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tile " << c.tile << " address " << c.address << " size " << c.size);
    Card card;
    const auto written = pattern(c.tile, c.address, c.size);
    ASSERT_TRUE(card.host_write(c.tile, c.address, written).has_value());
    std::vector<std::byte> read(c.size);
    ASSERT_TRUE(card.host_read(c.tile, c.address, read).has_value());
    EXPECT_EQ(read, written);
  }
}

TEST(CardHostTransfers, RejectsRangesOffTheTileAndTilesOffTheCardWithoutTouchingAnything) {
  struct Case {
    TileNumber tile;
    std::uint32_t address;
    std::uint32_t size;
    EmulatorError::Kind kind;
    std::string write_message;
  };
  // Each case breaks one rule. Two bytes at 0x7ffff have a valid first byte and an invalid second
  // one, and the whole transfer must still be refused. In 32 bits 0xfffffff0 + 32 is 0x10, which a
  // plain end check would accept.
  const Case cases[] = {
      {7, TILE_SRAM_BYTES - 1, 2, EmulatorError::Kind::OutOfBounds,
       "host write of 2 bytes to tile 7 at 0x7ffff: tile 7: 2 bytes at 0x7ffff run past the end of its 512 KiB of "
       "SRAM"},
      {0, TILE_SRAM_BYTES, 1, EmulatorError::Kind::OutOfBounds,
       "host write of 1 bytes to tile 0 at 0x80000: tile 0: 1 bytes at 0x80000 run past the end of its 512 KiB of "
       "SRAM"},
      // An address near 2^32 must not wrap around into range.
      {3, 0xfffffff0U, 32, EmulatorError::Kind::OutOfBounds,
       "host write of 32 bytes to tile 3 at 0xfffffff0: tile 3: 32 bytes at 0xfffffff0 run past the end of its 512 "
       "KiB of SRAM"},
      {1472, 0, 4, EmulatorError::Kind::NoSuchTile,
       "host write of 4 bytes to tile 1472 at 0x0: tile 1472 does not exist: the card has tiles 0 to 1471"},
      {1, 0, 0, EmulatorError::Kind::EmptyTransfer, "host write of 0 bytes to tile 1 at 0x0 moves 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write_message);
    // The card is new for each case, so the counters checked below start at zero.
    Card card;
    std::vector<std::byte> buffer(c.size, std::byte{0x5a});
    auto written = card.host_write(c.tile, c.address, buffer);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), c.kind);
    EXPECT_EQ(written.error().message(), c.write_message);
    // Only the kind is compared for the read, because the expected text is worded for a write.
    auto read = card.host_read(c.tile, c.address, buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), c.kind);
    // Checked after both calls, so neither the refused write nor the refused read may have
    // allocated a tile.
    EXPECT_EQ(card.touched_tile_count(), 0U);
    EXPECT_EQ(card.host_packets_written(), 0U);
  }
}

TEST(CardHostTransfers, AllocatesATileOnlyWhenFirstTouchedAndStartsItZeroed) {
  Card card;
  EXPECT_EQ(card.touched_tile_count(), 0U);
  ASSERT_TRUE(card.host_write(3, 0x100, pattern(3, 0x100, 16)).has_value());
  EXPECT_EQ(card.touched_tile_count(), 1U);
  // Filled with 0xff so that a read which leaves the buffer alone cannot pass for one that
  // returned zeros.
  std::vector<std::byte> read(64, std::byte{0xff});
  // Tile 900 was never written. Reading it counts as a touch too, which takes the count from 1 to
  // 2.
  ASSERT_TRUE(card.host_read(900, 0x40000, read).has_value());
  EXPECT_EQ(read, std::vector<std::byte>(64, std::byte{0}));
  EXPECT_EQ(card.touched_tile_count(), 2U);
}

TEST(CardHostTransfers, FlipByteInvertsExactlyOneByte) {
  Card card;
  const auto data = pattern(9, 0, 8);
  ASSERT_TRUE(card.host_write(9, 0, data).has_value());
  ASSERT_TRUE(card.flip_byte(9, 5).has_value());
  std::vector<std::byte> read(8);
  ASSERT_TRUE(card.host_read(9, 0, read).has_value());
  // Byte 5 must have all eight bits inverted, and its neighbours on both sides must be as written.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(read[i], i == 5 ? ~data[i] : data[i]) << i;
  // Offsets are counted from 0, so the size of the SRAM is the first offset out of range.
  EXPECT_EQ(card.flip_byte(9, TILE_SRAM_BYTES).error().kind(), EmulatorError::Kind::OutOfBounds);
}

TEST(HostWriteJitter, DelaysAreSeededAndStayWithinTheMaximum) {
  // Builds a new generator on each call, so two calls with equal settings start from the same
  // state.
  auto delays = [](HostWriteJitterSettings settings, int count) {
    HostWriteJitter jitter(settings);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(jitter.next_delay_us());
    return out;
  };
  const auto first = delays({.max_us = 3, .seed = 42}, 200);
  EXPECT_EQ(first, delays({.max_us = 3, .seed = 42}, 200));
  EXPECT_NE(first, delays({.max_us = 3, .seed = 43}, 200));
  // The maximum is inclusive: with max_us = 3 the possible delays are 0, 1, 2 and 3, and 200 draws
  // must show each of them.
  for (std::uint32_t value = 0; value <= 3; ++value) {
    EXPECT_NE(std::find(first.begin(), first.end(), value), first.end()) << "never drew " << value;
  }
  EXPECT_LE(*std::max_element(first.begin(), first.end()), 3U);
  EXPECT_EQ(delays({.max_us = 0, .seed = 42}, 20), std::vector<std::uint32_t>(20, 0));
}

TEST(CardHostTransfers, SplitsHostWritesIntoPacketsAndDelaysEachOne) {
  const HostWriteJitterSettings settings{.max_us = 2, .seed = 9};
  Card card(CardOptions{.host_write_jitter = settings});
  // One byte more than two full packets, so this write needs three. The one-byte write after it
  // needs a packet of its own, which gives 4 in total.
  const auto data = pattern(12, 0x1000, 2 * HOST_PACKET_BYTES + 1);
  ASSERT_TRUE(card.host_write(12, 0x1000, data).has_value());
  ASSERT_TRUE(card.host_write(12, 0, pattern(12, 0, 1)).has_value());
  EXPECT_EQ(card.host_packets_written(), 4U);

  // Replays the card's delays. A single generator covers the packets of both writes, so the sum
  // matches only if the card draws once per packet and does not start the sequence again for the
  // second write.
  HostWriteJitter same(settings);
  std::uint64_t expected_us = 0;
  for (int packet = 0; packet < 4; ++packet) expected_us += same.next_delay_us();
  EXPECT_EQ(card.host_write_jitter_total_us(), expected_us);

  // Splitting and delaying must not change what arrives, including the lone byte in the third
  // packet.
  std::vector<std::byte> read(data.size());
  ASSERT_TRUE(card.host_read(12, 0x1000, read).has_value());
  EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace zelk_emulator
