// The emulated card's error type.
//
// Every operation of the card returns std::expected<T, EmulatorError>; nothing
// throws and nothing ends the process. An error has a kind and a message that
// names what was wrong (tile, address, size, phase, path), and callers add
// context on the way out without losing the cause:
//
//   OutOfBounds: tile 7: 16 bytes at 0x7fff8 run past the end of its 512 KiB of SRAM
//   ExchangeConflict: program "relay" step 2 "hop": tile 5 bytes 0x100..0x13f are
//       written twice in one exchange phase (transfers 3 and 8)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk_emulator {

class EmulatorError {
 public:
  enum class Kind : std::uint8_t {
    NoSuchTile,        // a tile number at or above 1472
    OutOfBounds,       // a range that runs past a tile's SRAM, an SRAM arena or the host buffer
    EmptyTransfer,     // a transfer of zero bytes or to nowhere: always a program bug
    ExchangeConflict,  // bytes written twice, or read and written, in one exchange phase
    KernelFailure,     // a compute vertex reported a failure
    CycleOverflow,     // a cycle count that no longer fits a profile's 32-bit fields
    Io,                // the host file system refused (profile output)
    HostMemory,        // the host could not provide memory for a tile's SRAM
  };

  static EmulatorError no_such_tile(std::uint32_t tile);
  static EmulatorError out_of_bounds(std::uint32_t tile, std::uint64_t address, std::uint64_t size);
  static EmulatorError host_out_of_bounds(std::uint64_t offset, std::uint64_t size, std::uint64_t buffer_bytes);
  // An SRAM arena (one quarter of a tile) with no room for a segment.
  static EmulatorError arena_full(std::uint32_t arena, std::uint64_t used, std::uint64_t size);
  static EmulatorError empty_transfer(std::string detail);
  static EmulatorError exchange_conflict(std::string detail);
  static EmulatorError kernel_failure(std::string detail);
  static EmulatorError cycle_overflow(std::string detail);
  // What could not be done, and why in the file writer's words (the
  // system's error text, or why the path may not be written).
  static EmulatorError io(std::string what, std::string_view why);
  static EmulatorError host_memory(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The same error with "context: " put in front of its message.
  EmulatorError with_context(std::string_view context) const;

  // "OutOfBounds: tile 7: ..."
  std::string to_string() const;

 private:
  EmulatorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

std::string_view kind_name(EmulatorError::Kind kind);

}  // namespace zelk_emulator
