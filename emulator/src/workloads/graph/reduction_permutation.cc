/*
 * Sums blocks within groups of 16 tiles and then permutes the blocks of all tiles. A leader's sum
 * replaces its own block at DATA_ADDRESS, which is where permutation_step sends from; that shared
 * address joins the two halves. The host works out the same sums and looks up each tile's sender
 * to know what it should have received.
 */
#include "graph_program_set.h"

#include <fmt/format.h>

#include "graph_common.h"

namespace zelk_emulator::graph {
namespace {

// The tile count must be a multiple of this, or the last leader would add slots that no tile
// filled.
constexpr std::uint32_t GROUP_TILES = 16;  // 1472 = 92 groups of 16
// The 15 slots take 0x3c0 bytes from here, clear of the block at 0x0 and the receive area at
// 0x1000.
constexpr std::uint32_t SLOTS_ADDRESS = 0x2000;

bool is_leader(TileNumber tile) { return tile % GROUP_TILES == 0; }

}  // namespace

// Superstep 0 gathers each group's blocks on its leader (slots 0..14); in
// superstep 1 only the leaders compute their group's sum, then every tile
// takes part in the permutation, leaders sending their sums.
WorkloadResult run_reduction_permutation(Card& card, bool corrupt) {
  if (auto written = write_initial_blocks(card); !written) return std::unexpected(written.error());

  Superstep gather{.name = "gather-groups"};
  Superstep reduce_and_permute = permutation_step("reduce-then-permute");
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    if (is_leader(tile)) {
      reduce_and_permute.compute.push_back(make_add_blocks_vertex(tile, DATA_ADDRESS, SLOTS_ADDRESS, GROUP_TILES - 1));
      continue;
    }
    const auto leader = static_cast<TileNumber>(tile - tile % GROUP_TILES);
    // The leader takes no slot, hence the minus one. Tile 35 has leader 32 and slot 2, so its
    // block lands at 0x2080.
    const std::uint32_t slot = tile % GROUP_TILES - 1;
    gather.exchange.push_back({.source = tile,
                               .source_address = DATA_ADDRESS,
                               .size = BLOCK_BYTES,
                               .destinations = {TileDestination{leader, SLOTS_ADDRESS + slot * BLOCK_BYTES}}});
  }
  const Program program{"reduction-permutation", {std::move(gather), std::move(reduce_and_permute)}};
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());
  if (corrupt) {
    // permuted(0) is tile 17, which received the sum of group 0, so the flipped byte lies in a
    // reduced block.
    if (auto flipped = card.flip_byte(permuted(0), RECEIVE_ADDRESS + 2); !flipped) {
      return std::unexpected(flipped.error());
    }
  }

  // The host's model: a leader's block becomes its group's sum, the others stay.
  auto block_after_reduction = [](TileNumber tile) {
    if (!is_leader(tile)) return initial_block(tile);
    Block sum{};
    for (std::uint32_t member = 0; member < GROUP_TILES; ++member) {
      sum = add_blocks(sum, initial_block(static_cast<TileNumber>(tile + member)));
    }
    return sum;
  };
  const std::vector<TileNumber> sender = inverse_permutation();
  auto mismatch = check_every_tile(card, RECEIVE_ADDRESS, "block received after the sparse reduction",
                                   [&](TileNumber tile) { return block_after_reduction(sender[tile]); });
  if (!mismatch) return std::unexpected(mismatch.error());
  return WorkloadOutcome{
      fmt::format("reduction-permutation: {} group leaders summed their groups, then all {} tiles permuted, {} cycles",
                  TILE_COUNT / GROUP_TILES, TILE_COUNT, card.cycle()),
      std::move(*mismatch)};
}

}  // namespace zelk_emulator::graph
