/*
 * Turns environment variables into one checked HostTestSettings, or stops at the first
 * SettingError. Tiles are read first, then the byte count and address, then the on/off switches,
 * which choose_mode reduces to a single mode. That order matters: choose_mode reads
 * settings.tile_list, and the checks for relays need the chosen mode. relay_chain later derives
 * the sequence of tiles from the finished settings.
 */
#include "zelk/emulator/workloads/host_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "zelk/text/quoted.h"

namespace zelk_emulator {
namespace {

constexpr const char* TILE = "ZELK_HOST_TEST_TILE";
constexpr const char* TILES = "ZELK_HOST_TEST_TILES";
constexpr const char* BYTES = "ZELK_HOST_TEST_BYTES";
constexpr const char* ADDRESS = "ZELK_HOST_TEST_ADDRESS";
constexpr const char* D2H_ONLY = "ZELK_HOST_TEST_D2H_ONLY";
constexpr const char* REMOTE_D2H = "ZELK_HOST_TEST_REMOTE_D2H";
constexpr const char* EXCHANGE = "ZELK_HOST_TEST_EXCHANGE";
constexpr const char* INITIALIZED_EXCHANGE = "ZELK_HOST_TEST_INITIALIZED_EXCHANGE";
constexpr const char* COMPUTE_RELAY = "ZELK_HOST_TEST_COMPUTE_RELAY";

// The error is a bare phrase without variable or value, so the single-tile reader and the list
// parser can each put it into their own message. The range is checked on the 64-bit number, before
// the cast to TileNumber.
std::expected<TileNumber, std::string> tile_or_problem(std::string_view text) {
  auto number = decimal_or_problem(text, std::numeric_limits<std::uint64_t>::max());
  if (!number) return std::unexpected(number.error());
  if (*number >= TILE_COUNT) return std::unexpected(fmt::format("is not a tile of the card (0 to {})", TILE_COUNT - 1));
  return static_cast<TileNumber>(*number);
}

// Keeps the tiles in the order listed, because relay_chain returns that order as the chain. For
// "3,5" the first pass takes "3" and moves begin to 2, the second finds no comma, takes "5" and
// stops. On success the list has at least one tile.
std::expected<std::vector<TileNumber>, SettingError> parse_tile_list(const std::string& value) {
  std::vector<TileNumber> tiles;
  std::set<TileNumber> seen;
  std::size_t begin = 0;
  for (std::size_t item = 1;; ++item) {
    const std::size_t end = value.find(',', begin);
    // A count of npos means the rest of the string. Two commas in a row, or one at the end, give
    // an empty item that goes to tile_or_problem like the others instead of being skipped.
    const std::string_view text = std::string_view(value).substr(begin, end == value.npos ? value.npos : end - begin);
    auto tile = tile_or_problem(text);
    if (!tile) {
      return std::unexpected(SettingError::invalid(
          TILES, value,
          fmt::format("item {} ({}) {}", item, zelk_text::quoted(text, zelk_text::QuoteStyle::Bytes), tile.error())));
    }
    // The set only detects repeats; the vector beside it keeps the order.
    if (!seen.insert(*tile).second) {
      return std::unexpected(SettingError::invalid(TILES, value, fmt::format("tile {} is listed twice", *tile)));
    }
    tiles.push_back(*tile);
    if (end == value.npos) break;
    // After a trailing comma begin equals value.size(), which substr still accepts.
    begin = end + 1;
  }
  return tiles;
}

struct Switches {
  bool d2h_only, remote_d2h, exchange, initialized_exchange, compute_relay;
};

std::expected<Switches, SettingError> read_switches(const Environment& environment) {
  Switches switches{};
  // Pairs each variable with the field it fills, so a new switch needs a field and an entry here.
  // The first switch that cannot be read ends the loop with its error.
  for (auto [variable, flag] :
       {std::pair{D2H_ONLY, &switches.d2h_only}, std::pair{REMOTE_D2H, &switches.remote_d2h},
        std::pair{EXCHANGE, &switches.exchange}, std::pair{INITIALIZED_EXCHANGE, &switches.initialized_exchange},
        std::pair{COMPUTE_RELAY, &switches.compute_relay}}) {
    auto on = read_switch(environment, variable);
    if (!on) return std::unexpected(on.error());
    *flag = *on;
  }
  return switches;
}

SettingError contradiction(std::string_view first, std::string_view second, std::string_view why) {
  return SettingError::other(fmt::format("{} and {} are both set: {}", first, second, why));
}

// Which test the switches ask for, refusing combinations that mean two things at once.
std::expected<void, SettingError> choose_mode(const Switches& on, HostTestSettings& settings) {
  // Tested first because it excludes the other four switches, including those that go together
  // among themselves.
  if (on.compute_relay) {
    for (auto [variable, set] :
         {std::pair{D2H_ONLY, on.d2h_only}, std::pair{REMOTE_D2H, on.remote_d2h}, std::pair{EXCHANGE, on.exchange},
          std::pair{INITIALIZED_EXCHANGE, on.initialized_exchange}}) {
      if (set) return std::unexpected(contradiction(COMPUTE_RELAY, variable, "the compute relay is a test of its own"));
    }
    settings.mode = HostTestMode::ComputeRelay;
    return {};
  }
  // Compute relay has returned by now, so this concerns only a source choice made without the
  // exchange it applies to.
  if (on.initialized_exchange && !on.exchange) {
    return std::unexpected(SettingError::other(fmt::format(
        "{}=\"1\" needs {}=\"1\": it says where the relayed data comes from", INITIALIZED_EXCHANGE, EXCHANGE)));
  }
  if (on.exchange) {
    for (auto [variable, set] : {std::pair{D2H_ONLY, on.d2h_only}, std::pair{REMOTE_D2H, on.remote_d2h}}) {
      if (set) {
        return std::unexpected(
            contradiction(EXCHANGE, variable, "a relay reads its result back from the last tile of the chain"));
      }
    }
    settings.mode = HostTestMode::Relay;
    settings.initialized_source = on.initialized_exchange;
    return {};
  }
  // These two switches may be set together. Data streams from the device when the remote switch is
  // on or the tiles came from a list, so D2H_ONLY with a single tile leaves the flag false.
  if (on.d2h_only || on.remote_d2h) {
    settings.mode = HostTestMode::InitializedD2h;
    settings.device_streams_to_host = on.remote_d2h || settings.tile_list;
    return {};
  }
  settings.mode = HostTestMode::RoundTrip;
  settings.device_streams_to_host = settings.tile_list;
  return {};
}

}  // namespace

// A variable that is not set leaves the default in HostTestSettings, and the combined checks below
// cover defaults as well as values that were read.
std::expected<HostTestSettings, SettingError> read_host_test_settings(const Environment& environment) {
  HostTestSettings settings;
  const auto tile = environment.get(TILE);
  const auto tiles = environment.get(TILES);
  if (tile && tiles) {
    return std::unexpected(contradiction(TILE, TILES, "name the tiles with one of them"));
  }
  if (tile) {
    auto number = tile_or_problem(*tile);
    if (!number) return std::unexpected(SettingError::invalid(TILE, *tile, number.error()));
    settings.tiles = {*number};
  }
  if (tiles) {
    auto list = parse_tile_list(*tiles);
    if (!list) return std::unexpected(list.error());
    settings.tiles = std::move(*list);
    // Records that the list variable was used, even if it names one tile. choose_mode and
    // relay_chain depend on this flag, not on the number of tiles.
    settings.tile_list = true;
  }

  if (const auto bytes = environment.get(BYTES)) {
    auto number = parse_decimal(BYTES, *bytes, TILE_SRAM_BYTES);
    if (!number) return std::unexpected(number.error());
    if (*number == 0) return std::unexpected(SettingError::invalid(BYTES, *bytes, "must be greater than 0"));
    settings.bytes = static_cast<std::uint32_t>(*number);
  }
  if (const auto address = environment.get(ADDRESS)) {
    // The limit is the address of the last SRAM byte; whether the whole range fits is checked
    // below.
    auto number = parse_hex(ADDRESS, *address, TILE_SRAM_BYTES - 1);
    if (!number) return std::unexpected(number.error());
    settings.address = static_cast<std::uint32_t>(*number);
  }
  // Added in 64 bits so the sum cannot wrap. A range may end exactly at the end of SRAM: the last
  // address with 1 byte passes, with 2 bytes it fails.
  if (std::uint64_t{settings.address} + settings.bytes > TILE_SRAM_BYTES) {
    return std::unexpected(SettingError::other(
        fmt::format("{}={:#x} with {}={} runs past the end of a tile's {} KiB of SRAM (at {:#x})", ADDRESS,
                    settings.address, BYTES, settings.bytes, TILE_SRAM_BYTES / 1024, TILE_SRAM_BYTES)));
  }
  // The host buffer holds settings.bytes for each tile, so 4 tiles of 1024 bytes need 4096. The
  // product is also taken in 64 bits.
  const std::uint64_t host_bytes = std::uint64_t{settings.bytes} * settings.tiles.size();
  if (host_bytes > HOST_TEST_MAX_HOST_BUFFER_BYTES) {
    return std::unexpected(SettingError::other(fmt::format(
        "{} ({} tiles) with {}={} needs {} bytes of host buffer, more than the {} MiB allowed", TILES,
        settings.tiles.size(), BYTES, settings.bytes, host_bytes, HOST_TEST_MAX_HOST_BUFFER_BYTES / (1024 * 1024))));
  }

  auto switches = read_switches(environment);
  if (!switches) return std::unexpected(switches.error());
  if (auto chosen = choose_mode(*switches, settings); !chosen) return std::unexpected(chosen.error());

  const bool relay = settings.mode == HostTestMode::Relay || settings.mode == HostTestMode::ComputeRelay;
  // Applies only to an explicit list, since relay_chain finds a partner for a single tile.
  // tile_list is true only if the list variable was set, so tiles can be dereferenced here.
  if (relay && settings.tile_list && settings.tiles.size() < 2) {
    return std::unexpected(
        SettingError::invalid(TILES, *tiles, "a relay needs at least two tiles (the first sends, the last receives)"));
  }
  if (settings.mode == HostTestMode::ComputeRelay && (settings.bytes % 4 != 0 || settings.address % 4 != 0)) {
    return std::unexpected(SettingError::other(
        fmt::format("{}=\"1\" works on 32-bit words: {}={} and {}={:#x} must both be multiples of 4", COMPUTE_RELAY,
                    BYTES, settings.bytes, ADDRESS, settings.address)));
  }

  auto jitter = read_host_write_jitter(environment);
  if (!jitter) return std::unexpected(jitter.error());
  settings.jitter = *jitter;
  return settings;
}

// Without a list, the chain is the first tile and its mirror image counted from the other end:
// tile 0 pairs with TILE_COUNT - 1, tile 5 with TILE_COUNT - 6. The two differ whenever TILE_COUNT
// is even. settings.tiles must not be empty.
std::vector<TileNumber> relay_chain(const HostTestSettings& settings) {
  if (settings.tile_list) return settings.tiles;
  const TileNumber first = settings.tiles.front();
  return {first, static_cast<TileNumber>(TILE_COUNT - 1 - first)};
}

}  // namespace zelk_emulator
