// Static checks of one exchange phase, made before any byte moves.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zelk/emulator/emulator_error.h"
#include "zelk/emulator/program.h"

namespace zelk_emulator {

// Fails for the first of: a tile off the card, an empty transfer, a range past
// a tile's SRAM or past the host buffer (`host_buffer_bytes` long), bytes of one
// tile (or of the host buffer) written twice, and bytes both read and written.
// Several transfers may read the same bytes. Runs in O(n log n) over the n
// source and destination ranges.
std::expected<void, EmulatorError> validate_exchange(std::span<const Transfer> transfers,
                                                     std::uint64_t host_buffer_bytes);

}  // namespace zelk_emulator
