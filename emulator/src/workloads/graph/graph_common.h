// Pieces shared by the graph programs: per-tile blocks, host transfers of
// 32-bit words, and word-by-word checks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator::graph {

inline constexpr std::uint32_t BLOCK_WORDS = 16;
inline constexpr std::uint32_t BLOCK_BYTES = BLOCK_WORDS * 4;

// Where blocks live in every tile's SRAM.
inline constexpr std::uint32_t DATA_ADDRESS = 0x0;
inline constexpr std::uint32_t RECEIVE_ADDRESS = 0x1000;

using Block = std::array<std::uint32_t, BLOCK_WORDS>;

// The block the host writes to `tile` at the start: distinct on every tile.
Block initial_block(TileNumber tile);

// i -> (739 i + 17) mod 1472: 739 is prime to 1472, so this is a permutation,
// and it has no fixed point (738 i = -17 has no solution modulo an even number).
TileNumber permuted(TileNumber tile);

// The superstep in which every tile sends its block to permuted(tile), and
// for each tile the tile that sends to it.
Superstep permutation_step(std::string name);
std::vector<TileNumber> inverse_permutation();

std::expected<void, EmulatorError> write_initial_blocks(Card& card);

std::expected<Block, EmulatorError> read_block(Card& card, TileNumber tile, std::uint32_t address);

// The first word of `actual` that differs from `expected`, located on the card.
std::optional<Mismatch> compare_block(const Block& expected, const Block& actual, TileNumber tile,
                                      std::uint32_t address, std::string_view what);

// Reads `address` of every tile and compares it with `expected(tile)`; stops at
// the first difference.
template <typename Expected>
std::expected<std::optional<Mismatch>, EmulatorError> check_every_tile(Card& card, std::uint32_t address,
                                                                       std::string_view what, Expected expected) {
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    auto actual = read_block(card, tile, address);
    if (!actual) return std::unexpected(actual.error());
    if (auto mismatch = compare_block(expected(tile), *actual, tile, address, what)) return mismatch;
  }
  return std::optional<Mismatch>{};
}

// A vertex adding `count` blocks found from `first_address` on into the block at `accumulator`.
Vertex make_add_blocks_vertex(TileNumber tile, std::uint32_t accumulator, std::uint32_t first_address,
                              std::uint32_t count);

Block add_blocks(Block sum, const Block& addend);

}  // namespace zelk_emulator::graph
