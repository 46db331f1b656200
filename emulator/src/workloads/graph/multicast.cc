#include "graph_program_set.h"

#include <fmt/format.h>

#include "graph_common.h"

namespace zelk_emulator::graph {
namespace {

constexpr std::uint32_t FAN = 3;  // each tile reaches the next FAN tiles

TileNumber ahead(TileNumber tile, std::uint32_t distance) {
  return static_cast<TileNumber>((tile + distance) % TILE_COUNT);
}

}  // namespace

// One exchange phase in which every tile multicasts its block to the next three
// tiles (around the card) while receiving the blocks of the three before it:
// tile j gets tile j - d in slot d - 1. Receivers send in the very phase they
// receive in, from a range the phase does not write.
WorkloadResult run_multicast(Card& card, bool corrupt) {
  if (auto written = write_initial_blocks(card); !written) return std::unexpected(written.error());
  Superstep step{.name = "multicast-ring"};
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    Transfer multicast{.source = tile, .source_address = DATA_ADDRESS, .size = BLOCK_BYTES};
    for (std::uint32_t distance = 1; distance <= FAN; ++distance) {
      multicast.destinations.push_back(
          TileDestination{ahead(tile, distance), RECEIVE_ADDRESS + (distance - 1) * BLOCK_BYTES});
    }
    step.exchange.push_back(std::move(multicast));
  }
  const Program program{"multicast", {std::move(step)}};
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());
  if (corrupt) {
    if (auto flipped = card.flip_byte(TILE_COUNT - 1, RECEIVE_ADDRESS + 2 * BLOCK_BYTES); !flipped) {
      return std::unexpected(flipped.error());
    }
  }

  std::string summary = fmt::format(
      "multicast: all {} tiles multicast to {} tiles each while receiving {} blocks in the same phase, {} cycles",
      TILE_COUNT, FAN, FAN, card.cycle());
  for (std::uint32_t distance = 1; distance <= FAN; ++distance) {
    const std::uint32_t slot_address = RECEIVE_ADDRESS + (distance - 1) * BLOCK_BYTES;
    auto mismatch =
        check_every_tile(card, slot_address, fmt::format("block from the tile {} before", distance),
                         [&](TileNumber tile) { return initial_block(ahead(tile, TILE_COUNT - distance)); });
    if (!mismatch) return std::unexpected(mismatch.error());
    if (*mismatch) return WorkloadOutcome{std::move(summary), std::move(*mismatch)};
  }
  // Sending must not have disturbed what each tile sent.
  auto kept = check_every_tile(card, DATA_ADDRESS, "the tile's own block", initial_block);
  if (!kept) return std::unexpected(kept.error());
  return WorkloadOutcome{std::move(summary), std::move(*kept)};
}

}  // namespace zelk_emulator::graph
