// The emulated T880 card: 1472 tiles of 512 KiB SRAM, host transfers, and
// bulk-synchronous device programs with a cycle model and per-tile samples.
//
// Tiles are named by logical number. A Card is used from one thread; it owns
// its SRAM (reserved for all tiles at once, touched lazily) and its timeline.
// Every operation returns an error value naming tile, address and size when it
// cannot be done, and then changes nothing it has not already reported: host
// transfers and exchanges are checked in full before the first byte moves.
// (A compute vertex that fails leaves the tiles as far as the program got.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/emulator/card_geometry.h"
#include "zelk/emulator/cycle_timeline.h"
#include "zelk/emulator/emulator_error.h"
#include "zelk/emulator/host_write_jitter.h"
#include "zelk/emulator/program.h"
#include "zelk/emulator/tile_sram.h"

namespace zelk_emulator {

struct CardOptions {
  std::optional<HostWriteJitterSettings> host_write_jitter{};
  // Per-tile samples of every step, for a profile (timeline()). A card whose
  // profile nobody writes leaves them out: for a graph program over all tiles
  // they are 50,000 samples, megabytes that would only be faulted in and freed.
  // The cycle count is the same either way.
  bool record_samples = true;
};

class Card {
 public:
  explicit Card(CardOptions options = {});

  // Host to device: `data` into `tile` from `address`, split into packets of
  // HOST_PACKET_BYTES, each delayed by the host-write jitter when it is on.
  std::expected<void, EmulatorError> host_write(TileNumber tile, std::uint32_t address,
                                                std::span<const std::byte> data);

  // Device to host: `out.size()` bytes of `tile` from `address` into `out`.
  std::expected<void, EmulatorError> host_read(TileNumber tile, std::uint32_t address, std::span<std::byte> out);

  // Runs `program` superstep by superstep. Transfers to HostDestination land
  // in `host_buffer`. Each run is one epoch of the timeline.
  std::expected<void, EmulatorError> run(const Program& program, std::span<std::byte> host_buffer = {});

  // Fault injection: inverts every bit of one byte of device memory.
  std::expected<void, EmulatorError> flip_byte(TileNumber tile, std::uint32_t address);

  const CycleTimeline& timeline() const { return timeline_; }
  std::uint64_t cycle() const { return cycle_; }
  std::size_t touched_tile_count() const { return sram_.touched_tile_count(); }
  std::uint64_t host_packets_written() const { return host_packets_written_; }
  std::uint64_t host_write_jitter_total_us() const { return host_write_jitter_total_us_; }

 private:
  std::expected<void, EmulatorError> run_superstep(const Superstep& step, std::uint32_t phase, std::uint32_t operation,
                                                   std::span<std::byte> host_buffer);
  std::expected<void, EmulatorError> run_compute(const Superstep& step, std::uint32_t phase, std::uint32_t operation);
  void synchronize(std::uint32_t phase, std::uint32_t operation);
  void run_exchange(const Superstep& step, std::uint32_t phase, std::uint32_t operation,
                    std::span<std::byte> host_buffer);
  void record(TileNumber tile, const Sample& sample) {
    if (record_samples_) timeline_.record(tile, sample);
  }

  SramStore sram_;
  CycleTimeline timeline_;
  std::optional<HostWriteJitter> jitter_;
  bool record_samples_;
  std::uint64_t cycle_ = 0;
  std::uint32_t epoch_ = 0;
  std::uint32_t empty_name_;
  std::uint64_t host_packets_written_ = 0;
  std::uint64_t host_write_jitter_total_us_ = 0;
  // Per-tile scratch of one superstep, kept to avoid reallocating per step.
  std::vector<std::uint64_t> tile_end_;
  std::vector<std::uint64_t> bytes_sent_;
  std::vector<std::uint64_t> bytes_received_;
};

}  // namespace zelk_emulator
