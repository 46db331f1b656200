/*
 * Builds the errors the emulator reports: each factory pairs a kind with a finished message,
 * callers add context in front as the error travels up, and to_string puts the kind's name before
 * it all. Tile, host buffer and arena overruns share one kind, so only the message tells them
 * apart.
 */
#include "zelk/emulator/emulator_error.h"

#include <fmt/format.h>

#include "zelk/emulator/card_geometry.h"

namespace zelk_emulator {

EmulatorError EmulatorError::no_such_tile(std::uint32_t tile) {
  // Tiles are numbered from 0, hence the last one is the count minus one.
  return {Kind::NoSuchTile, fmt::format("tile {} does not exist: the card has tiles 0 to {}", tile, TILE_COUNT - 1)};
}

// Eight bytes at 0x7fffc on tile 3 read as "tile 3: 8 bytes at 0x7fffc run past the end of its 512
// KiB of SRAM".
EmulatorError EmulatorError::out_of_bounds(std::uint32_t tile, std::uint64_t address, std::uint64_t size) {
  return {Kind::OutOfBounds, fmt::format("tile {}: {} bytes at {:#x} run past the end of its {} KiB of SRAM", tile,
                                         size, address, TILE_SRAM_BYTES / 1024)};
}

EmulatorError EmulatorError::host_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t buffer_bytes) {
  return {Kind::OutOfBounds,
          fmt::format("host buffer: {} bytes at offset {} run past its end at {} bytes", size, offset, buffer_bytes)};
}

EmulatorError EmulatorError::arena_full(std::uint32_t arena, std::uint64_t used, std::uint64_t size) {
  return {Kind::OutOfBounds, fmt::format("SRAM arena {} has {} of its {} bytes in use, no room for {} more", arena,
                                         used, SRAM_ARENA_BYTES, size)};
}

EmulatorError EmulatorError::empty_transfer(std::string detail) { return {Kind::EmptyTransfer, std::move(detail)}; }

EmulatorError EmulatorError::exchange_conflict(std::string detail) {
  return {Kind::ExchangeConflict, std::move(detail)};
}

EmulatorError EmulatorError::kernel_failure(std::string detail) { return {Kind::KernelFailure, std::move(detail)}; }

EmulatorError EmulatorError::cycle_overflow(std::string detail) { return {Kind::CycleOverflow, std::move(detail)}; }

// `what` names the attempted action and `why` the reason, joined by a colon.
EmulatorError EmulatorError::io(std::string what, std::string_view why) {
  return {Kind::Io, fmt::format("{}: {}", what, why)};
}

EmulatorError EmulatorError::host_memory(std::string detail) { return {Kind::HostMemory, std::move(detail)}; }

// Returns a new error of the same kind and leaves this one unchanged. Repeated calls nest with the
// outermost context first, as in "transfer 2 source: tile 3: ...".
EmulatorError EmulatorError::with_context(std::string_view context) const {
  return {kind_, fmt::format("{}: {}", context, message_)};
}

std::string EmulatorError::to_string() const { return fmt::format("{}: {}", kind_name(kind_), message_); }

std::string_view kind_name(EmulatorError::Kind kind) {
  // Without a default case, compilers can warn when a new kind has no name here.
  switch (kind) {
    case EmulatorError::Kind::NoSuchTile: return "NoSuchTile";
    case EmulatorError::Kind::OutOfBounds: return "OutOfBounds";
    case EmulatorError::Kind::EmptyTransfer: return "EmptyTransfer";
    case EmulatorError::Kind::ExchangeConflict: return "ExchangeConflict";
    case EmulatorError::Kind::KernelFailure: return "KernelFailure";
    case EmulatorError::Kind::CycleOverflow: return "CycleOverflow";
    case EmulatorError::Kind::Io: return "Io";
    case EmulatorError::Kind::HostMemory: return "HostMemory";
  }
  return "Unknown";
}

}  // namespace zelk_emulator
