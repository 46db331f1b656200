#include "graph_program_set.h"

#include <fmt/format.h>

#include "graph_common.h"

namespace zelk_emulator::graph {

// Round r (stride s = 2^r) sends the partial sum of every tile i with
// i mod 2s == s to tile i - s, which adds it in the next superstep. After the
// round whose stride passes half the tile count, tile 0 holds the total.
WorkloadResult run_reduction(Card& card, bool corrupt) {
  if (auto written = write_initial_blocks(card); !written) return std::unexpected(written.error());

  Program program{"reduction", {}};
  std::vector<TileNumber> receivers;  // who got a partial sum in the previous round
  for (std::uint32_t stride = 1;; stride *= 2) {
    Superstep step{.name = fmt::format("stride-{}", stride)};
    for (const TileNumber receiver : receivers) {
      step.compute.push_back(make_add_blocks_vertex(receiver, DATA_ADDRESS, RECEIVE_ADDRESS, 1));
    }
    receivers.clear();
    if (stride < TILE_COUNT) {
      for (std::uint32_t tile = stride; tile < TILE_COUNT; tile += 2 * stride) {
        const auto receiver = static_cast<TileNumber>(tile - stride);
        step.exchange.push_back({.source = static_cast<TileNumber>(tile),
                                 .source_address = DATA_ADDRESS,
                                 .size = BLOCK_BYTES,
                                 .destinations = {TileDestination{receiver, RECEIVE_ADDRESS}}});
        receivers.push_back(receiver);
      }
    }
    program.steps.push_back(std::move(step));
    if (receivers.empty()) break;
  }
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());
  if (corrupt) {
    if (auto flipped = card.flip_byte(0, DATA_ADDRESS + 9); !flipped) return std::unexpected(flipped.error());
  }

  Block total{};
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) total = add_blocks(total, initial_block(tile));
  auto result = read_block(card, 0, DATA_ADDRESS);
  if (!result) return std::unexpected(result.error());
  return WorkloadOutcome{
      fmt::format("reduction: the blocks of all {} tiles summed into tile 0 in {} supersteps, {} cycles", TILE_COUNT,
                  program.steps.size(), card.cycle()),
      compare_block(total, *result, 0, DATA_ADDRESS, "sum of every tile's block")};
}

}  // namespace zelk_emulator::graph
