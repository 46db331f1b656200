/*
 * Tests the paths between host and tiles by placing known data on the card, moving it and
 * comparing the bytes that reach the host. Round trip and device-initialised reads treat each
 * listed tile separately and meet in check_tiles_on_host; the two relays pass one range along a
 * chain of tiles and meet in check_chain_end. The corrupt flag flips a byte on the card just
 * before the final transfer, so it travels to the host with the rest. Card failures return as
 * errors, wrong bytes as a mismatch in the outcome.
 */
#include "zelk/emulator/workloads/host_test.h"

#include <fmt/format.h>

#include <cstring>

#include "zelk/emulator/cycle_model.h"
#include "zelk/emulator/workloads/data_pattern.h"

namespace zelk_emulator {
namespace {

constexpr std::size_t GUARD_BYTES = 64;
constexpr std::byte GUARD_VALUE{0xe7};
// Odd, so multiplying by it modulo 2^32 is reversible: two different words stay different through
// every stage.
constexpr std::uint32_t WORD_MULTIPLIER = 0x9e3779b1U;

// A host buffer with guard bytes on both sides, so writes past its ends show.
class GuardedBuffer {
 public:
  // The data bytes start out as GUARD_VALUE too, so a byte that no transfer wrote does not read as
  // zero.
  explicit GuardedBuffer(std::size_t bytes) : storage_(bytes + 2 * GUARD_BYTES, GUARD_VALUE) {}

  std::span<std::byte> data() { return std::span(storage_).subspan(GUARD_BYTES, storage_.size() - 2 * GUARD_BYTES); }

  std::optional<Mismatch> damaged_guard() const {
    for (std::size_t i = 0; i < storage_.size(); ++i) {
      const bool guard = i < GUARD_BYTES || i >= storage_.size() - GUARD_BYTES;
      if (guard && storage_[i] != GUARD_VALUE) {
        // Offsets count from the start of the data, so the front guard runs from -64 to -1 and
        // needs signed arithmetic. With 256 data bytes the rear guard begins at 256.
        const auto offset = static_cast<std::int64_t>(i) - static_cast<std::int64_t>(GUARD_BYTES);
        return Mismatch{fmt::format("host buffer guard at offset {} (outside every transfer)", offset),
                        fmt::format("{:#04x}", std::to_integer<unsigned>(GUARD_VALUE)),
                        fmt::format("{:#04x}", std::to_integer<unsigned>(storage_[i]))};
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::byte> storage_;
};

Vertex make_pattern_vertex(TileNumber tile, std::uint32_t address, std::uint32_t bytes) {
  return {.tile = tile, .kernel = "FillPattern", .run = [=](TileMemory& memory) -> VertexResult {
            auto target = memory.bytes(address, bytes);
            if (!target) return std::unexpected(target.error());
            // The range may come in several pieces, each with its offset from address. Passing the
            // absolute address to fill_pattern lets the pieces join into the one pattern that the
            // host later expects for the whole range.
            target->for_each_piece([&](std::span<std::byte> piece, std::uint64_t offset) {
              fill_pattern(piece, tile, address + offset, DEVICE_PATTERN);
            });
            return bytes;
          }};
}

// Unsigned arithmetic wraps: word 2 on tile 3 gives 0x3c6ef362 + 4 = 0x3c6ef366. Tile and host
// both call this, and as the tile number enters, swapping two stages changes the result.
std::uint32_t transform_word(std::uint32_t word, TileNumber tile) { return word * WORD_MULTIPLIER + tile + 1U; }

// Rewrites the range in place, so a hop in the same superstep sends the transformed words. The
// size has to be a multiple of 4.
Vertex make_transform_vertex(TileNumber tile, std::uint32_t address, std::uint32_t bytes) {
  return {.tile = tile, .kernel = "ScaleAndOffsetU32", .run = [=](TileMemory& memory) -> VertexResult {
            std::vector<std::uint32_t> words(bytes / 4);
            if (auto loaded = memory.load<std::uint32_t>(address, words); !loaded)
              return std::unexpected(loaded.error());
            for (std::uint32_t& word : words) word = transform_word(word, tile);
            if (auto stored = memory.store<std::uint32_t>(address, words); !stored)
              return std::unexpected(stored.error());
            // Counts two operations per word: 64 bytes hold 16 words and give 32.
            return 2U * words.size();
          }};
}

std::string tiles_text(const std::vector<TileNumber>& tiles) {
  if (tiles.size() == 1) return fmt::format("tile {}", tiles.front());
  return fmt::format("{} tiles", tiles.size());
}

// Brings every tile's range to the host buffer (tile i at offset i * bytes),
// by host reads or by the tiles streaming it themselves.
std::expected<void, EmulatorError> bring_to_host(Card& card, const HostTestSettings& settings,
                                                 std::span<std::byte> buffer) {
  const auto& tiles = settings.tiles;
  if (settings.device_streams_to_host) {
    Program stream{"stream-to-host", {{.name = "d2h"}}};
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      // All tiles stream in one superstep into disjoint host ranges; with 256 bytes each these
      // start at 0, 256, 512 and so on.
      stream.steps[0].exchange.push_back({.source = tiles[i],
                                          .source_address = settings.address,
                                          .size = settings.bytes,
                                          .destinations = {HostDestination{i * settings.bytes}}});
    }
    return card.run(stream, buffer);
  }
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Uses the same layout as streaming, so the check need not know which way the data came.
    if (auto read = card.host_read(tiles[i], settings.address, buffer.subspan(i * settings.bytes, settings.bytes));
        !read) {
      return read;
    }
  }
  return {};
}

// Every tile holds `salt` data, one byte of the last tile is flipped on request,
// then all of it goes to the host and is checked.
WorkloadResult check_tiles_on_host(Card& card, const HostTestSettings& settings, std::uint64_t salt, bool corrupt,
                                   std::string summary) {
  if (corrupt) {
    // The last tile is checked last, so the loop has to pass all the others to find this byte. The
    // tile list must not be empty.
    if (auto flipped = card.flip_byte(settings.tiles.back(), settings.address + settings.bytes / 2); !flipped) {
      return std::unexpected(flipped.error());
    }
  }
  GuardedBuffer buffer(settings.tiles.size() * settings.bytes);
  if (auto brought = bring_to_host(card, settings, buffer.data()); !brought) return std::unexpected(brought.error());
  WorkloadOutcome outcome{std::move(summary), std::nullopt};
  for (std::size_t i = 0; i < settings.tiles.size() && !outcome.mismatch; ++i) {
    const TileNumber tile = settings.tiles[i];
    outcome.mismatch =
        first_byte_mismatch(pattern_bytes(tile, settings.address, settings.bytes, salt),
                            buffer.data().subspan(i * settings.bytes, settings.bytes), tile, settings.address);
  }
  // The guards are looked at only when the data matched, so a data mismatch takes precedence.
  if (!outcome.mismatch) outcome.mismatch = buffer.damaged_guard();
  return outcome;
}

// Data goes in by host writes and comes back either way; both the fill and the check use
// HOST_PATTERN.
WorkloadResult round_trip(Card& card, const HostTestSettings& settings, bool corrupt) {
  for (const TileNumber tile : settings.tiles) {
    if (auto written = card.host_write(tile, settings.address,
                                       pattern_bytes(tile, settings.address, settings.bytes, HOST_PATTERN));
        !written) {
      return std::unexpected(written.error());
    }
  }
  const std::string d2h = !settings.device_streams_to_host ? "D2H read them back"
                          : settings.tiles.size() == 1     ? "the tile streamed them into host memory"
                                                           : "each tile streamed them into its own host range";
  return check_tiles_on_host(card, settings, HOST_PATTERN, corrupt,
                             fmt::format("H2D of {} bytes at {:#x} to {}, {}", settings.bytes, settings.address,
                                         tiles_text(settings.tiles), d2h));
}

// Here the tiles make the data themselves, so a mismatch cannot come from the host write path.
WorkloadResult initialized_d2h(Card& card, const HostTestSettings& settings, bool corrupt) {
  Program initialize{"initialize", {{.name = "fill"}}};
  for (const TileNumber tile : settings.tiles) {
    initialize.steps[0].compute.push_back(make_pattern_vertex(tile, settings.address, settings.bytes));
  }
  if (auto ran = card.run(initialize); !ran) return std::unexpected(ran.error());
  const std::string d2h = !settings.device_streams_to_host ? "read back by D2H"
                          : settings.tiles.size() == 1     ? "streamed by the tile into host memory"
                                                           : "streamed by the tiles into disjoint host ranges";
  return check_tiles_on_host(card, settings, DEVICE_PATTERN, corrupt,
                             fmt::format("{} device-initialised bytes at {:#x} on {}, {}", settings.bytes,
                                         settings.address, tiles_text(settings.tiles), d2h));
}

// Source and destination use the same address, so the next hop can send from where this one
// delivered.
Transfer hop(TileNumber from, TileNumber to, const HostTestSettings& settings) {
  return {.source = from,
          .source_address = settings.address,
          .size = settings.bytes,
          .destinations = {TileDestination{to, settings.address}}};
}

// Reads the last tile of the chain and compares it with `expected`.
WorkloadResult check_chain_end(Card& card, const HostTestSettings& settings, const std::vector<TileNumber>& chain,
                               std::span<const std::byte> expected, bool corrupt, std::string summary) {
  if (corrupt) {
    if (auto flipped = card.flip_byte(chain.back(), settings.address + settings.bytes / 2); !flipped) {
      return std::unexpected(flipped.error());
    }
  }
  GuardedBuffer buffer(settings.bytes);
  if (auto read = card.host_read(chain.back(), settings.address, buffer.data()); !read) {
    return std::unexpected(read.error());
  }
  // A mismatch is located on the chain's last tile, though callers derive the expected bytes from
  // the first.
  WorkloadOutcome outcome{std::move(summary),
                          first_byte_mismatch(expected, buffer.data(), chain.back(), settings.address)};
  if (!outcome.mismatch) outcome.mismatch = buffer.damaged_guard();
  return outcome;
}

std::string cycles_text(std::uint64_t cycles) {
  // At a clock of 2 GHz, for example, 3000 cycles would read 1.50 us.
  return fmt::format("{} cycles ({:.2f} us at {:.2f} GHz)", cycles, static_cast<double>(cycles) * 1e6 / CLOCK_HZ,
                     static_cast<double>(CLOCK_HZ) / 1e9);
}

WorkloadResult relay(Card& card, const HostTestSettings& settings, bool corrupt) {
  const std::vector<TileNumber> chain = relay_chain(settings);
  const TileNumber source = chain.front();
  // Follows whichever side fills the source, so the check at the end expects the same pattern.
  std::uint64_t salt = HOST_PATTERN;
  if (settings.initialized_source) {
    salt = DEVICE_PATTERN;
    Program initialize{"initialize",
                       {{.name = "fill", .compute = {make_pattern_vertex(source, settings.address, settings.bytes)}}}};
    if (auto ran = card.run(initialize); !ran) return std::unexpected(ran.error());
  } else if (auto written = card.host_write(source, settings.address,
                                            pattern_bytes(source, settings.address, settings.bytes, HOST_PATTERN));
             !written) {
    return std::unexpected(written.error());
  }

  Program relay{"relay", {}};
  // One superstep per hop, because a tile can pass the data on only after receiving it. Three
  // tiles give hop-0 and hop-1. Comparing k + 1 avoids the unsigned wrap that chain.size() - 1 has
  // at size zero.
  for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
    relay.steps.push_back({.name = fmt::format("hop-{}", k), .exchange = {hop(chain[k], chain[k + 1], settings)}});
  }
  // Read after the source is filled, so the figure covers the hops alone.
  const std::uint64_t begin = card.cycle();
  if (auto ran = card.run(relay); !ran) return std::unexpected(ran.error());
  const std::uint64_t cycles = card.cycle() - begin;

  return check_chain_end(
      card, settings, chain, pattern_bytes(source, settings.address, settings.bytes, salt), corrupt,
      fmt::format("{} of {} bytes at {:#x} on tile {} relayed over {} hop(s) to tile {} in {}, then D2H",
                  settings.initialized_source ? "device-initialised data" : "H2D", settings.bytes, settings.address,
                  source, chain.size() - 1, chain.back(), cycles_text(cycles)));
}

WorkloadResult compute_relay(Card& card, const HostTestSettings& settings, bool corrupt) {
  const std::vector<TileNumber> chain = relay_chain(settings);
  const std::vector<std::byte> input = pattern_bytes(chain.front(), settings.address, settings.bytes, HOST_PATTERN);
  if (auto written = card.host_write(chain.front(), settings.address, input); !written) {
    return std::unexpected(written.error());
  }
  Program program{"compute-relay", {}};
  // Each superstep computes on one tile and then sends the result on, so stage k + 1 works on the
  // output of stage k. The last stage has no hop and leaves its result for the host to read.
  for (std::size_t k = 0; k < chain.size(); ++k) {
    Superstep step{.name = fmt::format("stage-{}", k),
                   .compute = {make_transform_vertex(chain[k], settings.address, settings.bytes)}};
    if (k + 1 < chain.size()) step.exchange.push_back(hop(chain[k], chain[k + 1], settings));
    program.steps.push_back(std::move(step));
  }
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());

  // The host's own account of what every stage does to the words.
  std::vector<std::uint32_t> words(settings.bytes / 4);
  // memcpy moves between bytes and words without relying on the alignment of the byte vector. The
  // sizes agree only for a multiple of 4.
  std::memcpy(words.data(), input.data(), settings.bytes);
  for (const TileNumber tile : chain) {
    for (std::uint32_t& word : words) word = transform_word(word, tile);
  }
  std::vector<std::byte> expected(settings.bytes);
  std::memcpy(expected.data(), words.data(), settings.bytes);
  return check_chain_end(card, settings, chain, expected, corrupt,
                         fmt::format("H2D of {} bytes at {:#x} to tile {}, compute on each of {} tiles with a D2D "
                                     "hop between them, D2H from tile {}",
                                     settings.bytes, settings.address, chain.front(), chain.size(), chain.back()));
}

}  // namespace

// Each mode fills the range it checks, by host write, vertex or hop, so the result does not rest
// on data left on the card by an earlier run.
WorkloadResult run_host_test(Card& card, const HostTestSettings& settings, bool corrupt) {
  switch (settings.mode) {
    case HostTestMode::RoundTrip: return round_trip(card, settings, corrupt);
    case HostTestMode::InitializedD2h: return initialized_d2h(card, settings, corrupt);
    case HostTestMode::Relay: return relay(card, settings, corrupt);
    case HostTestMode::ComputeRelay: return compute_relay(card, settings, corrupt);
  }
  return std::unexpected(EmulatorError::kernel_failure("unknown host test mode"));
}

}  // namespace zelk_emulator
