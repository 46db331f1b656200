/*
 * Moves every tile's block to another tile in one exchange phase and checks that each arrived
 * where the formula says. permutation_step and inverse_permutation both derive from permuted, one
 * seen from the sender and one from the receiver, so a change to the mapping reaches both.
 */
#include "graph_program_set.h"

#include <fmt/format.h>

#include "graph_common.h"

namespace zelk_emulator::graph {

Superstep permutation_step(std::string name) {
  Superstep step{.name = std::move(name)};
  step.exchange.reserve(TILE_COUNT);
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    // Blocks land in the receive area, not at DATA_ADDRESS, since each receiving tile is also
    // sending its own block in this phase.
    step.exchange.push_back({.source = tile,
                             .source_address = DATA_ADDRESS,
                             .size = BLOCK_BYTES,
                             .destinations = {TileDestination{permuted(tile), RECEIVE_ADDRESS}}});
  }
  return step;
}

std::vector<TileNumber> inverse_permutation() {
  std::vector<TileNumber> sender(TILE_COUNT);
  // Tile 0 sends to 17, so sender[17] becomes 0. As permuted is one-to-one, every entry is written
  // exactly once.
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) sender[permuted(tile)] = tile;
  return sender;
}

WorkloadResult run_permutation(Card& card, bool corrupt) {
  if (auto written = write_initial_blocks(card); !written) return std::unexpected(written.error());
  const Program program{"permutation", {permutation_step("permute")}};
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());
  if (corrupt) {
    // Offset 63 is the last byte of the block, so the change shows in word 15.
    if (auto flipped = card.flip_byte(TILE_COUNT - 1, RECEIVE_ADDRESS + 63); !flipped) {
      return std::unexpected(flipped.error());
    }
  }
  const std::vector<TileNumber> sender = inverse_permutation();
  auto mismatch = check_every_tile(card, RECEIVE_ADDRESS, "block received in the permutation",
                                   [&](TileNumber tile) { return initial_block(sender[tile]); });
  if (!mismatch) return std::unexpected(mismatch.error());
  return WorkloadOutcome{fmt::format("permutation: all {} tiles sent their block to tile (739 i + 17) mod {} in one "
                                     "exchange phase, {} cycles",
                                     TILE_COUNT, TILE_COUNT, card.cycle()),
                         std::move(*mismatch)};
}

}  // namespace zelk_emulator::graph
