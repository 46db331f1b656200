/*
 * Builds random phases of tile-to-tile transfers from a seed and checks that a card delivers the
 * same bytes as a replay on the host. The card and HostModel start from the same patterns, both go
 * through the phases in order, and the regions are compared at the end. One generator serves all
 * draws, so adding, removing or reordering a draw changes the graph that a seed stands for.
 */
#include "zelk/emulator/workloads/random_exchange_graph.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "zelk/emulator/workloads/data_pattern.h"
#include "zelk/text/wyrand.h"

namespace zelk_emulator {
namespace {

// Half-open, in bytes from the start of a tile's region rather than in SRAM addresses. Each tile
// has one region, so the tile number is enough to find its claims.
struct Interval {
  std::uint32_t start, end;
};

bool overlaps(const std::vector<Interval>& taken, Interval candidate) {
  for (const Interval& interval : taken) {
    // Ranges that only touch do not overlap: 0 to 8 and 8 to 16 are compatible, 0 to 8 and 4 to 12
    // are not.
    if (candidate.start < interval.end && interval.start < candidate.end) return true;
  }
  return false;
}

// What one phase has claimed so far on each tile.
struct PhaseClaims {
  std::unordered_map<TileNumber, std::vector<Interval>> reads, writes;

  // Reads may share bytes with other reads, so only writes are consulted. Looking up a new tile
  // creates an empty list, which is why these methods are not const.
  bool may_read(TileNumber tile, Interval range) { return !overlaps(writes[tile], range); }
  bool may_write(TileNumber tile, Interval range) {
    return !overlaps(writes[tile], range) && !overlaps(reads[tile], range);
  }
};

constexpr std::uint32_t WORD = 4;
constexpr int PLACEMENT_ATTEMPTS = 8;

// May return fewer transfers than wanted, even none, because a source that clashes with an earlier
// write uses up its turn.
std::vector<Transfer> random_phase(zelk_text::Wyrand& rng, const std::vector<RandomRegion>& regions) {
  std::vector<Transfer> transfers;
  PhaseClaims claims;
  const std::uint32_t wanted = rng.between(8, 64);
  auto random_range = [&](std::uint32_t size) {
    // The + 1 lets a range end exactly at the end of the region: a size 4 bytes short of it can
    // start at 0 or 4. Sizes go up to 256 bytes, so the region must be at least that large or the
    // unsigned subtraction wraps.
    const std::uint32_t offset = WORD * rng.below((RANDOM_REGION_BYTES - size) / WORD + 1);
    return Interval{offset, offset + size};
  };
  for (std::uint32_t t = 0; t < wanted; ++t) {
    const std::size_t from = rng.below(static_cast<std::uint32_t>(regions.size()));
    const std::uint32_t size = WORD * rng.between(1, 64);
    const Interval source = random_range(size);
    if (!claims.may_read(regions[from].tile, source)) continue;
    claims.reads[regions[from].tile].push_back(source);  // claimed now, so no destination overlaps it

    Transfer transfer{
        .source = regions[from].tile, .source_address = regions[from].address + source.start, .size = size};
    const std::uint32_t fan = rng.between(1, 6);
    for (std::uint32_t d = 0; d < fan; ++d) {
      // Each attempt draws a new tile and range. When all 8 clash, this destination is dropped and
      // the transfer has fewer than fan. The source's own tile is a valid target as long as the
      // ranges are apart.
      for (int attempt = 0; attempt < PLACEMENT_ATTEMPTS; ++attempt) {
        const RandomRegion& to = regions[rng.below(static_cast<std::uint32_t>(regions.size()))];
        const Interval target = random_range(size);
        if (!claims.may_write(to.tile, target)) continue;
        claims.writes[to.tile].push_back(target);
        transfer.destinations.push_back(TileDestination{to.tile, to.address + target.start});
        break;
      }
    }
    if (transfer.destinations.empty()) {
      // Placing destinations adds only to writes, so the last read claim is still the one made for
      // this transfer.
      claims.reads[regions[from].tile].pop_back();
      continue;
    }
    transfers.push_back(std::move(transfer));
  }
  return transfers;
}

// The host's replay: regions as byte arrays, phases applied in order.
class HostModel {
 public:
  // Needs distinct tiles, since a second region on the same tile would replace the bytes and base
  // of the first.
  explicit HostModel(const std::vector<RandomRegion>& regions) {
    for (const RandomRegion& region : regions) {
      auto& bytes = memory_[region.tile];
      bytes.resize(RANDOM_REGION_BYTES);
      fill_pattern(bytes, region.tile, region.address, HOST_PATTERN);
      base_[region.tile] = region.address;
    }
  }

  // Valid phases never read what they write, so copying in order is exact.
  void apply(const std::vector<Transfer>& phase) {
    for (const Transfer& transfer : phase) {
      const std::byte* source = at(transfer.source, transfer.source_address);
      for (const Destination& destination : transfer.destinations) {
        const auto& tile = std::get<TileDestination>(destination);
        std::memmove(at(tile.tile, tile.address), source, transfer.size);
      }
    }
  }

  std::span<const std::byte> region(TileNumber tile) const { return memory_.at(tile); }

 private:
  // Converts a card address to an index into the region: with a base of 0x400, address 0x410 is
  // byte 16.
  std::byte* at(TileNumber tile, std::uint32_t address) { return memory_.at(tile).data() + (address - base_.at(tile)); }

  std::unordered_map<TileNumber, std::vector<std::byte>> memory_;
  std::unordered_map<TileNumber, std::uint32_t> base_;
};

}  // namespace

std::expected<std::uint64_t, SettingError> read_random_seed(const Environment& environment) {
  auto seed = read_decimal(environment, RANDOM_SEED_VARIABLE, std::numeric_limits<std::uint64_t>::max());
  if (!seed) return std::unexpected(seed.error());
  return seed->value_or(RANDOM_SEED_DEFAULT);
}

RandomExchangeGraph build_random_exchange_graph(std::uint64_t seed) {
  zelk_text::Wyrand rng(seed);
  RandomExchangeGraph graph{.seed = seed};

  // A partial Fisher-Yates shuffle picks distinct tiles.
  std::vector<TileNumber> tiles(TILE_COUNT);
  std::iota(tiles.begin(), tiles.end(), TileNumber{0});
  const std::uint32_t count = rng.between(16, 512);
  for (std::uint32_t i = 0; i < count; ++i) {
    // After step i the first i + 1 entries are final, because later swaps only touch higher
    // positions. TILE_COUNT must be at least 512, the largest count.
    std::swap(tiles[i], tiles[i + rng.below(TILE_COUNT - i)]);
    // Regions start at multiples of 64, and the last slot still leaves room for a whole region.
    const std::uint32_t slots = (TILE_SRAM_BYTES - RANDOM_REGION_BYTES) / 64 + 1;
    graph.regions.push_back({tiles[i], 64 * rng.below(slots)});
  }

  const std::uint32_t phases = rng.between(3, 6);
  // Claims start afresh in each phase, so a phase may read what an earlier one wrote.
  for (std::uint32_t p = 0; p < phases; ++p) graph.phases.push_back(random_phase(rng, graph.regions));
  return graph;
}

WorkloadResult run_random_exchange_graph(Card& card, const RandomExchangeGraph& graph, bool corrupt) {
  HostModel model(graph.regions);
  for (const RandomRegion& region : graph.regions) {
    // Must come before model.apply, while the model still holds the initial patterns.
    if (auto written = card.host_write(region.tile, region.address, model.region(region.tile)); !written) {
      return std::unexpected(written.error());
    }
  }
  Program program{fmt::format("random-graph-{:#x}", graph.seed), {}};
  std::size_t transfers = 0, destinations = 0, bytes = 0;
  for (std::size_t p = 0; p < graph.phases.size(); ++p) {
    program.steps.push_back({.name = fmt::format("phase-{}", p), .exchange = graph.phases[p]});
    model.apply(graph.phases[p]);
    for (const Transfer& transfer : graph.phases[p]) {
      ++transfers;
      destinations += transfer.destinations.size();
      // Counts every delivered copy: 64 bytes to 3 destinations add 192.
      bytes += transfer.size * transfer.destinations.size();
    }
  }
  if (auto ran = card.run(program); !ran) return std::unexpected(ran.error());

  if (corrupt) {
    // The last byte delivered: it lies in a region, so the check reads it.
    for (auto phase = graph.phases.rbegin(); phase != graph.phases.rend(); ++phase) {
      // A phase can be empty, and back() needs an element. Transfers that random_phase keeps have
      // at least one destination.
      if (phase->empty()) continue;
      const auto& target = std::get<TileDestination>(phase->back().destinations.back());
      if (auto flipped = card.flip_byte(target.tile, target.address); !flipped) {
        return std::unexpected(flipped.error());
      }
      break;
    }
  }

  WorkloadOutcome outcome{
      fmt::format("random exchange graph of seed {:#x}: {} tiles, {} phases, {} transfers to {} destinations, {} "
                  "bytes delivered, {} cycles",
                  graph.seed, graph.regions.size(), graph.phases.size(), transfers, destinations, bytes, card.cycle()),
      std::nullopt};
  std::vector<std::byte> actual(RANDOM_REGION_BYTES);
  for (const RandomRegion& region : graph.regions) {
    if (auto read = card.host_read(region.tile, region.address, actual); !read) return std::unexpected(read.error());
    // Compares the whole region, so a stray write to bytes that no transfer targeted is found too.
    outcome.mismatch = first_byte_mismatch(model.region(region.tile), actual, region.tile, region.address);
    if (outcome.mismatch) break;
  }
  return outcome;
}

}  // namespace zelk_emulator
