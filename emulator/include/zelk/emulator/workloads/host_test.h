// The host exchange test: transfers between the host and the card's tiles,
// alone and composed with device-to-device relays and compute.
//
// Settings (all optional; defaults in brackets):
//   ZELK_HOST_TEST_TILE     one tile, decimal 0..1471 [0, the "local" tile]
//   ZELK_HOST_TEST_TILES    several distinct tiles, decimal, joined by "," (not with TILE)
//   ZELK_HOST_TEST_BYTES    bytes per tile, decimal, > 0 [256]
//   ZELK_HOST_TEST_ADDRESS  SRAM address, 0x-prefixed hex [0x0]; address + bytes <= 512 KiB
//   switches, unset or "1":
//   ZELK_HOST_TEST_D2H_ONLY              the device makes the data; only D2H is tested
//   ZELK_HOST_TEST_REMOTE_D2H            as D2H_ONLY, but the tile streams the data into
//                                        host memory itself instead of the host reading it
//   ZELK_HOST_TEST_EXCHANGE              H2D, a D2D relay, then D2H
//   ZELK_HOST_TEST_INITIALIZED_EXCHANGE  with EXCHANGE: the device makes the relayed data
//   ZELK_HOST_TEST_COMPUTE_RELAY         H2D, compute, D2D, compute, D2H (32-bit words)
//   plus the host-write jitter pair (host_write_jitter.h).
//
// What runs:
//   no switch        every tile gets H2D data; one tile is read back by the host;
//                    a list of tiles streams into one host buffer, tile i into the
//                    disjoint range [i * BYTES, (i + 1) * BYTES)
//   D2H_ONLY / REMOTE_D2H
//                    as above with data the device makes itself
//   EXCHANGE         the data hops along a relay chain, one exchange phase per hop:
//                    the listed tiles in order, or TILE and its mirror 1471 - TILE
//   COMPUTE_RELAY    along the same chain, each tile transforms the words it holds
//                    (w * 0x9e3779b1 + tile + 1) before passing them on
// Every result is checked byte for byte, and guard bytes around the host
// buffer catch writes past a range.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zelk/emulator/card.h"
#include "zelk/emulator/host_write_jitter.h"
#include "zelk/emulator/settings.h"
#include "zelk/emulator/workloads/outcome.h"

namespace zelk_emulator {

inline constexpr TileNumber HOST_TEST_DEFAULT_TILE = 0;
inline constexpr std::uint32_t HOST_TEST_DEFAULT_BYTES = 256;
inline constexpr std::uint32_t HOST_TEST_DEFAULT_ADDRESS = 0;
// A tile list's host buffer holds every tile's bytes; this keeps it sane.
inline constexpr std::uint64_t HOST_TEST_MAX_HOST_BUFFER_BYTES = 64ULL * 1024 * 1024;

enum class HostTestMode { RoundTrip, InitializedD2h, Relay, ComputeRelay };

struct HostTestSettings {
  std::vector<TileNumber> tiles{HOST_TEST_DEFAULT_TILE};
  bool tile_list = false;  // the tiles came from ZELK_HOST_TEST_TILES
  std::uint32_t bytes = HOST_TEST_DEFAULT_BYTES;
  std::uint32_t address = HOST_TEST_DEFAULT_ADDRESS;
  HostTestMode mode = HostTestMode::RoundTrip;
  bool initialized_source = false;      // Relay: the device makes the data
  bool device_streams_to_host = false;  // D2H by the tiles writing host memory
  std::optional<HostWriteJitterSettings> jitter{};
};

std::expected<HostTestSettings, SettingError> read_host_test_settings(const Environment& environment);

// The tiles the data travels through, for the relay modes.
std::vector<TileNumber> relay_chain(const HostTestSettings& settings);

// Runs the test on `card`. With `corrupt`, one byte of the device data is
// flipped just before the data goes back to the host.
WorkloadResult run_host_test(Card& card, const HostTestSettings& settings, bool corrupt);

}  // namespace zelk_emulator
