/*
 * Serves a byte span as an input stream in pieces of limited size, and reports the size left only
 * if told to.
 */
#include "zelk/testing/memory_input_stream.h"

#include <algorithm>
#include <cstring>

namespace zelk_testing {

MemoryInputStream::MemoryInputStream(std::span<const std::byte> bytes, std::size_t max_read, SizeKnown size_known)
    : bytes_(bytes), max_read_(std::max<std::size_t>(max_read, 1)), size_known_(size_known) {}

std::expected<std::size_t, std::error_code> MemoryInputStream::read_some(std::span<std::byte> buffer) {
  // With 10 bytes and max_read_ 4, successive large reads give 4, 4, 2 and then 0. The constructor
  // raises a limit of 0 to 1, so the limit alone never looks like the end.
  const std::size_t count = std::min({buffer.size(), bytes_.size() - position_, max_read_});
  if (count > 0) {
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
  }
  position_ += count;
  return count;
}

std::optional<std::uint64_t> MemoryInputStream::known_size_left() {
  if (size_known_ == SizeKnown::No) {
    return std::nullopt;
  }
  return bytes_.size() - position_;
}

}  // namespace zelk_testing
