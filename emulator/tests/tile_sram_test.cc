// The card keeps the same 4 KiB slice of every tile side by side, so a tile's
// bytes are spread over the whole reservation and its neighbours' bytes sit
// next to its own. These tests write distinct data where a wrong slice, tile or
// offset would land on someone else's bytes, and read everything back.
#include <gtest/gtest.h>

#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/tile_sram.h"
#include "zelk/emulator/workloads/data_pattern.h"

namespace zelk_emulator {
namespace {

std::vector<std::byte> pattern(TileNumber tile, std::uint32_t address, std::size_t size) {
  return pattern_bytes(tile, address, size, HOST_PATTERN);
}

std::vector<std::byte> read(Card& card, TileNumber tile, std::uint32_t address, std::size_t size) {
  std::vector<std::byte> data(size);
  EXPECT_TRUE(card.host_read(tile, address, data).has_value());
  return data;
}

void expect_zero(Card& card, TileNumber tile, std::uint32_t address, std::size_t size) {
  if (size == 0) return;
  EXPECT_EQ(read(card, tile, address, size), std::vector<std::byte>(size, std::byte{0}));
}

TEST(TileSram, NeighbouringTilesKeepTheirOwnBytes) {
  // Whole tiles, first and last on the card and their neighbours: every slice
  // of each is written, next to the same slice of the others.
  Card card;
  const TileNumber tiles[] = {0, 1, 2, 1470, 1471};
  for (const TileNumber tile : tiles) {
    ASSERT_TRUE(card.host_write(tile, 0, pattern(tile, 0, TILE_SRAM_BYTES)).has_value());
  }
  for (const TileNumber tile : tiles) {
    SCOPED_TRACE(testing::Message() << "tile " << tile);
    EXPECT_EQ(read(card, tile, 0, TILE_SRAM_BYTES), pattern(tile, 0, TILE_SRAM_BYTES));
  }
  // Tile 3 lies between written tiles and was never written.
  expect_zero(card, 3, 0, TILE_SRAM_BYTES);
}

TEST(TileSram, TheSameRangeOnEveryTileStaysPerTile) {
  // The pattern of the graph programs, and the one that makes the store
  // exchange its 4 KiB pages for huge pages part way through: data written
  // before and after that must all still be there.
  Card card;
  constexpr std::uint32_t ADDRESS = 0xff0;
  constexpr std::uint32_t SIZE = 8200;  // three slices
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    ASSERT_TRUE(card.host_write(tile, ADDRESS, pattern(tile, ADDRESS, SIZE)).has_value());
  }
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    ASSERT_EQ(read(card, tile, ADDRESS, SIZE), pattern(tile, ADDRESS, SIZE)) << "tile " << tile;
  }
  EXPECT_EQ(card.touched_tile_count(), TILE_COUNT);
}

TEST(TileSram, ExchangesCopyBetweenRangesThatCrossSlicesAtDifferentPoints) {
  struct Case {
    std::uint32_t source_address;
    std::uint32_t target_address;
    std::uint32_t size;
  };
  const Case cases[] = {
      {0x0, 0x0, 4096},                        // slice to slice
      {0xff0, 0x2003, 9000},                   // both unaligned, split at different offsets
      {0x3, 0x1ffe, 3},                        // within a slice, onto a slice boundary
      {0x10, TILE_SRAM_BYTES - 20000, 20000},  // up to the tile's last byte
      {TILE_SRAM_BYTES - 6000, 0x7ff, 6000},   // from the tile's last bytes
      {0x1000 - 1, 0x1000 + 1, 2 * 4096 + 2},  // one byte before a boundary to one after
  };
  constexpr TileNumber SOURCE = 40;
  constexpr TileNumber TARGET = 41;  // the source's neighbour in every slice
  constexpr std::uint32_t GUARD = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "source 0x" << c.source_address << " target 0x" << c.target_address
                                    << " size 0x" << c.size);
    Card card;
    const auto sent = pattern(SOURCE, c.source_address, c.size);
    ASSERT_TRUE(card.host_write(SOURCE, c.source_address, sent).has_value());
    std::vector<std::byte> host(c.size + 2 * GUARD, std::byte{0xee});
    const Program program{
        "copy",
        {{.name = "copy",
          .exchange = {{.source = SOURCE,
                        .source_address = c.source_address,
                        .size = c.size,
                        .destinations = {TileDestination{TARGET, c.target_address}, HostDestination{GUARD}}}}}}};
    ASSERT_TRUE(card.run(program, host).has_value());
    EXPECT_EQ(read(card, TARGET, c.target_address, c.size), sent);
    EXPECT_EQ(std::vector<std::byte>(host.begin() + GUARD, host.end() - GUARD), sent);
    EXPECT_EQ(std::vector<std::byte>(host.begin(), host.begin() + GUARD),
              std::vector<std::byte>(GUARD, std::byte{0xee}));
    EXPECT_EQ(std::vector<std::byte>(host.end() - GUARD, host.end()), std::vector<std::byte>(GUARD, std::byte{0xee}));
    EXPECT_EQ(read(card, SOURCE, c.source_address, c.size), sent);
    // Nothing around the target moved, on the target or on its other neighbour.
    const std::uint32_t before = c.target_address >= GUARD ? c.target_address - GUARD : 0;
    expect_zero(card, TARGET, before, c.target_address - before);
    const std::uint32_t end = c.target_address + c.size;
    expect_zero(card, TARGET, end, std::min(TILE_SRAM_BYTES, end + GUARD) - end);
    expect_zero(card, TARGET + 1, c.target_address, c.size);
  }
}

TEST(TileSram, ARangeReadsAndWritesOnlyItsOwnBytes) {
  SramStore store;
  auto range = store.range(9, 0xffe, 8);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->size(), 8U);
  const std::vector<std::byte> data = pattern(9, 0xffe, 8);
  range->subrange(2, 4).write(std::span(data).subspan(2, 4));
  std::vector<std::byte> back(8, std::byte{0x55});
  range->read(back);
  std::vector<std::byte> expected(8, std::byte{0});
  std::copy(data.begin() + 2, data.begin() + 6, expected.begin() + 2);
  EXPECT_EQ(back, expected);
  // The pieces of a range cover it in order, split where a slice ends.
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  range->for_each_piece(
      [&](std::span<std::byte> piece, std::uint64_t offset) { pieces.emplace_back(offset, piece.size()); });
  EXPECT_EQ(pieces, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 2}, {2, 6}}));
  // A zero-length range at the very end exists and is empty.
  auto end = store.range(9, TILE_SRAM_BYTES, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->size(), 0U);
  EXPECT_EQ(store.touched_tile_count(), 1U);
}

}  // namespace
}  // namespace zelk_emulator
