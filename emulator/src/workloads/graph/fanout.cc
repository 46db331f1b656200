/*
 * Sends tile 0's block to all other tiles in one multicast transfer and checks what arrived. The
 * host first fills every tile, then a one-step program runs the exchange, and each receive area is
 * read back. A failed card call ends the run as an error, while wrong data comes back inside the
 * outcome as a mismatch.
 */
#include "graph_program_set.h"

#include <fmt/format.h>

#include "graph_common.h"

namespace zelk_emulator::graph {

WorkloadResult run_fanout(Card& card, bool corrupt) {
  constexpr TileNumber SOURCE = 0;
  if (auto written = write_initial_blocks(card); !written) return std::unexpected(written.error());

  Transfer multicast{.source = SOURCE, .source_address = DATA_ADDRESS, .size = BLOCK_BYTES};
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    if (tile != SOURCE) multicast.destinations.push_back(TileDestination{tile, RECEIVE_ADDRESS});
  }
  const Program program{"fanout", {{.name = "multicast", .exchange = {std::move(multicast)}}}};
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());
  if (corrupt) {
    // Byte 5 lies in word 1 (bytes 4 to 7) of the last tile's copy, so the check passes every
    // other tile before it meets the change.
    if (auto flipped = card.flip_byte(TILE_COUNT - 1, RECEIVE_ADDRESS + 5); !flipped) {
      return std::unexpected(flipped.error());
    }
  }

  const Block sent = initial_block(SOURCE);
  // The source does not send to itself: its receive area stays as it was, zero.
  auto mismatch = check_every_tile(card, RECEIVE_ADDRESS, "multicast copy of tile 0's block",
                                   [&](TileNumber tile) { return tile == SOURCE ? Block{} : sent; });
  if (!mismatch) return std::unexpected(mismatch.error());
  WorkloadOutcome outcome{fmt::format("fanout: tile {} multicast {} bytes to {} tiles in one exchange phase, {} cycles",
                                      SOURCE, BLOCK_BYTES, TILE_COUNT - 1, card.cycle()),
                          std::move(*mismatch)};
  return outcome;
}

}  // namespace zelk_emulator::graph
