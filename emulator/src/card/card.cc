/*
 * Runs programs on the emulated tiles step by step, moving real bytes in SRAM while a cycle
 * counter models the time this would take. Each superstep is checked, computes, meets at a barrier
 * and then exchanges. `tile_end_` carries the end of each tile's compute work from run_compute to
 * synchronize, and `cycle_` is the common clock from which the next phase starts. Host reads and
 * writes go straight to SRAM and do not advance that clock.
 */
#include "zelk/emulator/card.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "zelk/emulator/cycle_model.h"
#include "zelk/emulator/exchange_validation.h"

namespace zelk_emulator {

// `empty_name_` is interned through `timeline_`, so `timeline_` has to be declared before it in
// the class: members are initialised in declaration order. The per-tile vectors are sized once
// here and indexed by tile number afterwards.
Card::Card(CardOptions options)
    : record_samples_(options.record_samples),
      empty_name_(timeline_.intern("")),
      tile_end_(TILE_COUNT),
      bytes_sent_(TILE_COUNT),
      bytes_received_(TILE_COUNT) {
  // Without this option `jitter_` stays empty and host_write does not sleep.
  if (options.host_write_jitter) jitter_.emplace(*options.host_write_jitter);
}

std::expected<void, EmulatorError> Card::host_write(TileNumber tile, std::uint32_t address,
                                                    std::span<const std::byte> data) {
  // A lambda, so the text is formatted only when an error needs it.
  auto where = [&] { return fmt::format("host write of {} bytes to tile {} at {:#x}", data.size(), tile, address); };
  if (data.empty()) return std::unexpected(EmulatorError::empty_transfer(where() + " moves 0 bytes"));
  // The whole range is checked before the first packet, so a rejected write leaves SRAM unchanged.
  auto target = sram_.range(tile, address, data.size());
  if (!target) return std::unexpected(target.error().with_context(where()));
  // A write of two full packets plus one byte takes three rounds, the last moving a single byte.
  for (std::size_t offset = 0; offset < data.size(); offset += HOST_PACKET_BYTES) {
    // The delay is real time on the host thread, drawn anew for each packet; it adds no cycles to
    // the timeline.
    if (jitter_) {
      const std::uint32_t delay_us = jitter_->next_delay_us();
      host_write_jitter_total_us_ += delay_us;
      if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
    const std::size_t packet = std::min<std::size_t>(HOST_PACKET_BYTES, data.size() - offset);
    target->subrange(offset, packet).write(data.subspan(offset, packet));
    ++host_packets_written_;
  }
  return {};
}

std::expected<void, EmulatorError> Card::host_read(TileNumber tile, std::uint32_t address, std::span<std::byte> out) {
  auto where = [&] { return fmt::format("host read of {} bytes from tile {} at {:#x}", out.size(), tile, address); };
  if (out.empty()) return std::unexpected(EmulatorError::empty_transfer(where() + " moves 0 bytes"));
  auto source = sram_.range(tile, address, out.size());
  if (!source) return std::unexpected(source.error().with_context(where()));
  source->read(out);
  return {};
}

std::expected<void, EmulatorError> Card::flip_byte(TileNumber tile, std::uint32_t address) {
  auto target = sram_.range(tile, address, 1);
  if (!target) return std::unexpected(target.error());
  std::byte value{};
  target->read(std::span(&value, 1));
  // Inverting all eight bits guarantees a different value (0x0f becomes 0xf0), and a second flip
  // restores the byte.
  value ^= std::byte{0xff};
  target->write(std::span(&value, 1));
  return {};
}

// Runs the steps in order and stops at the first that fails; what earlier steps did to SRAM, the
// clock and the host buffer stays. `phase` is the step's index within this program, while `epoch_`
// is shared by all its steps and moves on only after a complete run.
std::expected<void, EmulatorError> Card::run(const Program& program, std::span<std::byte> host_buffer) {
  // Every tile gets a synchronization sample per step, plus an idle or compute
  // sample when the step computes and an idle or exchange sample when it
  // exchanges; only a tile running several vertices in one step needs more.
  std::size_t samples_per_tile = 0;
  for (const Superstep& step : program.steps) {
    samples_per_tile += 1 + (step.compute.empty() ? 0 : 1) + (step.exchange.empty() ? 0 : 1);
  }
  if (record_samples_) timeline_.reserve_per_tile(samples_per_tile);
  for (std::uint32_t phase = 0; phase < program.steps.size(); ++phase) {
    const Superstep& step = program.steps[phase];
    // Samples carry the id of this "program/step" name instead of the text.
    const std::uint32_t operation = timeline_.intern(fmt::format("{}/{}", program.name, step.name));
    if (auto ran = run_superstep(step, phase, operation, host_buffer); !ran) {
      return std::unexpected(
          ran.error().with_context(fmt::format("program \"{}\" step {} \"{}\"", program.name, phase, step.name)));
    }
  }
  ++epoch_;
  return {};
}

std::expected<void, EmulatorError> Card::run_superstep(const Superstep& step, std::uint32_t phase,
                                                       std::uint32_t operation, std::span<std::byte> host_buffer) {
  // Everything that can be checked is checked before the step changes anything.
  for (const Vertex& vertex : step.compute) {
    // run_compute indexes `tile_end_` with this number, so it must be in range by then.
    if (vertex.tile >= TILE_COUNT) return std::unexpected(EmulatorError::no_such_tile(vertex.tile));
  }
  if (auto valid = validate_exchange(step.exchange, host_buffer.size()); !valid) {
    return std::unexpected(valid.error());
  }
  // Compute comes first, so the exchange sends what the vertices have just written.
  if (auto computed = run_compute(step, phase, operation); !computed) return computed;
  synchronize(phase, operation);
  if (!step.exchange.empty()) run_exchange(step, phase, operation, host_buffer);
  return {};
}

std::expected<void, EmulatorError> Card::run_compute(const Superstep& step, std::uint32_t phase,
                                                     std::uint32_t operation) {
  const std::uint64_t begin = cycle_;
  // Needed even when the step computes nothing, because synchronize reads these values next.
  std::fill(tile_end_.begin(), tile_end_.end(), begin);
  if (step.compute.empty()) return {};

  for (const Vertex& vertex : step.compute) {
    TileMemory memory(sram_, vertex.tile);
    // The kernel really runs here, one vertex after another in list order; the operation count it
    // returns is what the cycle cost is derived from.
    auto operations = vertex.run(memory);
    if (!operations) {
      return std::unexpected(
          operations.error().with_context(fmt::format("vertex {} on tile {}", vertex.kernel, vertex.tile)));
    }
    // Caps the cost of one vertex, launch included, at what fits in 32 bits. The division rounds
    // down, and the check comes before the multiplication below, so that product cannot overflow.
    constexpr std::uint64_t MAX_OPERATIONS =
        (std::numeric_limits<std::uint32_t>::max() - COMPUTE_VERTEX_LAUNCH_CYCLES) / COMPUTE_CYCLES_PER_OPERATION;
    if (*operations > MAX_OPERATIONS) {
      return std::unexpected(EmulatorError::cycle_overflow(
          fmt::format("vertex {} on tile {} reports {} operations", vertex.kernel, vertex.tile, *operations)));
    }
    // Vertices on one tile queue up, while tiles run side by side. With `begin` at 100, costs of
    // 30 and 50 on one tile take cycles 100 to 130 and 130 to 180; a vertex costing 40 on another
    // tile takes 100 to 140.
    const std::uint64_t start = tile_end_[vertex.tile];
    const std::uint64_t end = start + COMPUTE_VERTEX_LAUNCH_CYCLES + *operations * COMPUTE_CYCLES_PER_OPERATION;
    Sample sample{.kind = StepKind::Compute,
                  .start_cycle = start,
                  .end_cycle = end,
                  .phase = phase,
                  .epoch = epoch_,
                  .operation = operation,
                  .kernel = timeline_.intern(vertex.kernel),
                  .operations = *operations};
    // Metadata is stored in the timeline directly, so it is skipped when no samples are kept.
    if (record_samples_ && !vertex.metadata.empty()) sample.metadata = timeline_.add_metadata(vertex.metadata);
    record(vertex.tile, sample);
    tile_end_[vertex.tile] = end;
  }

  // Every vertex costs at least its launch, so a tile that ran one ends after `begin`.
  const std::uint64_t compute_end = *std::max_element(tile_end_.begin(), tile_end_.end());
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    // Only tiles without a vertex get an idle sample, up to the end of the slowest tile. In the
    // example above they idle until 180, while the tile that finished at 140 has its wait counted
    // as synchronization.
    if (tile_end_[tile] != begin) continue;
    record(tile, {.kind = StepKind::Idle,
                  .start_cycle = begin,
                  .end_cycle = compute_end,
                  .phase = phase,
                  .epoch = epoch_,
                  .operation = operation,
                  .kernel = empty_name_});
    // Makes the idle tile's synchronization sample start where its idle sample ends.
    tile_end_[tile] = compute_end;
  }
  return {};
}

void Card::synchronize(std::uint32_t phase, std::uint32_t operation) {
  // The barrier is counted from the slowest tile, so all tiles leave it at the same cycle whatever
  // they did before.
  const std::uint64_t barrier_end = *std::max_element(tile_end_.begin(), tile_end_.end()) + BARRIER_CYCLES;
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    record(tile, {.kind = StepKind::Synchronization,
                  .start_cycle = tile_end_[tile],
                  .end_cycle = barrier_end,
                  .phase = phase,
                  .epoch = epoch_,
                  .operation = operation,
                  .kernel = empty_name_});
  }
  cycle_ = barrier_end;
}

void Card::run_exchange(const Superstep& step, std::uint32_t phase, std::uint32_t operation,
                        std::span<std::byte> host_buffer) {
  // These counters are members reused from one exchange to the next, so they must be cleared
  // first.
  std::fill(bytes_sent_.begin(), bytes_sent_.end(), 0);
  std::fill(bytes_received_.begin(), bytes_received_.end(), 0);
  // validate_exchange has ruled out overlaps between what is read and what is
  // written, so copying transfer by transfer gives the same result as copying
  // all at once. Ranges were checked too, so range() cannot fail here.
  for (const Transfer& transfer : step.exchange) {
    const SramRange source = *sram_.range(transfer.source, transfer.source_address, transfer.size);
    // Counted once per transfer, however many destinations it has: 64 bytes sent to three tiles
    // count as 64 sent and 64 received on each. Bytes that go to the host buffer count for the
    // sender alone.
    bytes_sent_[transfer.source] += transfer.size;
    for (const Destination& destination : transfer.destinations) {
      if (const auto* tile = std::get_if<TileDestination>(&destination)) {
        source.copy_to(*sram_.range(tile->tile, tile->address, transfer.size));
        bytes_received_[tile->tile] += transfer.size;
      } else {
        source.read(host_buffer.subspan(std::get<HostDestination>(destination).offset, transfer.size));
      }
    }
  }

  std::uint64_t duration = 0;
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    // Sending and receiving overlap in time, so the larger of the two counts and not their sum: 64
    // bytes sent and 256 received cost as much as 256. The busiest tile then sets the duration for
    // the whole card.
    const std::uint64_t traffic = std::max(bytes_sent_[tile], bytes_received_[tile]);
    if (traffic > 0) duration = std::max(duration, EXCHANGE_SETUP_CYCLES + traffic * EXCHANGE_CYCLES_PER_BYTE);
  }
  const std::uint64_t begin = cycle_;
  for (TileNumber tile = 0; tile < TILE_COUNT; ++tile) {
    const bool takes_part = bytes_sent_[tile] > 0 || bytes_received_[tile] > 0;
    // Tiles without traffic idle for the same span, so each tile's samples stay free of gaps.
    record(tile, {.kind = takes_part ? StepKind::Exchange : StepKind::Idle,
                  .start_cycle = begin,
                  .end_cycle = begin + duration,
                  .phase = phase,
                  .epoch = epoch_,
                  .operation = operation,
                  .kernel = empty_name_,
                  .bytes_sent = bytes_sent_[tile],
                  .bytes_received = bytes_received_[tile]});
  }
  cycle_ = begin + duration;
}

}  // namespace zelk_emulator
