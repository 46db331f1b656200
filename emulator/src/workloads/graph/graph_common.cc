/*
 * Makes, moves, adds and compares the 16-word blocks of the graph programs. initial_block both
 * fills the tiles and gives the host its expected values, so it must depend on nothing but the
 * tile number. add_blocks likewise serves the vertex and the host's model, so both sums wrap
 * alike.
 */
#include "graph_common.h"

#include <fmt/format.h>

#include "zelk/emulator/workloads/data_pattern.h"

namespace zelk_emulator::graph {

Block initial_block(TileNumber tile) {
  Block block{};
  for (std::uint32_t i = 0; i < BLOCK_WORDS; ++i) {
    // Each word has its own seed: before the constant is added, tile 0 uses 0 to 15 and tile 1
    // uses 16 to 31.
    block[i] = static_cast<std::uint32_t>(mix64(std::uint64_t{tile} * BLOCK_WORDS + i + 0x5eed));
  }
  return block;
}

// Tile 0 maps to 17 and tile 2 to 23 (1495 mod 1472). The remainder is taken before the cast,
// since the products pass a million.
TileNumber permuted(TileNumber tile) { return static_cast<TileNumber>((tile * 739U + 17U) % TILE_COUNT); }

std::expected<void, EmulatorError> write_initial_blocks(Card& card) {
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    const Block block = initial_block(tile);
    if (auto written = card.host_write(tile, DATA_ADDRESS, std::as_bytes(std::span(block))); !written) {
      return written;
    }
  }
  return {};
}

std::expected<Block, EmulatorError> read_block(Card& card, TileNumber tile, std::uint32_t address) {
  Block block{};
  if (auto read = card.host_read(tile, address, std::as_writable_bytes(std::span(block))); !read) {
    return std::unexpected(read.error());
  }
  return block;
}

std::optional<Mismatch> compare_block(const Block& expected, const Block& actual, TileNumber tile,
                                      std::uint32_t address, std::string_view what) {
  for (std::uint32_t i = 0; i < BLOCK_WORDS; ++i) {
    if (expected[i] != actual[i]) {
      // The address passed in is the block's, so word 3 of a block at 0x1000 is reported at
      // 0x100c.
      return Mismatch{fmt::format("{} ({}, word {})", tile_location(tile, address + 4 * i), what, i),
                      fmt::format("{:#010x}", expected[i]), fmt::format("{:#010x}", actual[i])};
    }
  }
  return std::nullopt;
}

Block add_blocks(Block sum, const Block& addend) {
  for (std::uint32_t i = 0; i < BLOCK_WORDS; ++i) sum[i] += addend[i];  // wraps, as the tile's integer adds do
  return sum;
}

Vertex make_add_blocks_vertex(TileNumber tile, std::uint32_t accumulator, std::uint32_t first_address,
                              std::uint32_t count) {
  return {.tile = tile, .kernel = "AddBlocksU32", .run = [=](TileMemory& memory) -> VertexResult {
            Block sum{};
            if (auto loaded = memory.load<std::uint32_t>(accumulator, sum); !loaded) {
              return std::unexpected(loaded.error());
            }
            for (std::uint32_t k = 0; k < count; ++k) {
              Block addend{};
              if (auto loaded = memory.load<std::uint32_t>(first_address + k * BLOCK_BYTES, addend); !loaded) {
                return std::unexpected(loaded.error());
              }
              sum = add_blocks(sum, addend);
            }
            // The accumulator is written once, after every load has succeeded, so a failed load
            // leaves it as it was.
            if (auto stored = memory.store<std::uint32_t>(accumulator, sum); !stored) {
              return std::unexpected(stored.error());
            }
            // Counts word additions: 15 blocks give 240.
            return std::uint64_t{count} * BLOCK_WORDS;
          }};
}

}  // namespace zelk_emulator::graph
