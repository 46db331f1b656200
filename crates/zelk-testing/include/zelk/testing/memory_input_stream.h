// A profile input stream over bytes in memory, for tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "zelk/package/input_stream.h"

namespace zelk_testing {

// Reads the bytes the caller keeps alive for the stream's lifetime, at most
// `max_read` per call, so that a reader must cope with short reads. By default
// it tells its size as a regular file does; SizeKnown::No makes it a pipe,
// whose reader learns the size only as the bytes arrive.
class MemoryInputStream final : public zelk_package::InputStream {
 public:
  enum class SizeKnown : std::uint8_t { Yes, No };

  explicit MemoryInputStream(std::span<const std::byte> bytes, std::size_t max_read = SIZE_MAX,
                             SizeKnown size_known = SizeKnown::Yes);

  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;
  std::optional<std::uint64_t> known_size_left() override;

  // Bytes handed out so far.
  std::size_t position() const { return position_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t max_read_;
  SizeKnown size_known_;
  std::size_t position_ = 0;
};

}  // namespace zelk_testing
