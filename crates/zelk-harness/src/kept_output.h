// The runner output kept with a scenario for the reports: per stream, the last
// KEPT_BYTES_PER_STREAM bytes, and a line saying how many came before them, so
// that a runaway runner cannot exhaust the suite's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reporter.h"

namespace zelk_harness {

inline constexpr std::size_t KEPT_BYTES_PER_STREAM = 1024 * 1024;

// "[N earlier bytes dropped; the last KEPT bytes follow]\n".
std::string dropped_bytes_line(std::uint64_t dropped, std::size_t kept);

// The tail of one stream.
class KeptTail {
 public:
  explicit KeptTail(std::size_t limit = KEPT_BYTES_PER_STREAM) : limit_(limit) {}

  void append(std::string_view bytes);

  // All bytes appended when there were at most `limit`; otherwise
  // dropped_bytes_line() followed by the last `limit` bytes.
  std::string text() const;

 private:
  std::size_t limit_;
  // Up to twice the limit, so that trimming the front is rare.
  std::string bytes_;
  std::uint64_t dropped_ = 0;
};

// Both streams of one scenario's runners.
struct KeptRunnerOutput {
  KeptTail out;
  KeptTail err;

  RunnerOutput texts() const { return {.out = out.text(), .err = err.text()}; }
};

}  // namespace zelk_harness
