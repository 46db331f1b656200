// The output of children kept for the reports: per stream, the last
// KEPT_BYTES_PER_STREAM bytes, and a line saying how many came before them, so
// that a runaway child cannot exhaust the suite's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk_process {

// Each stream's kept bytes, as the reports show them.
struct ChildOutput {
  std::string out{};
  std::string err{};
};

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

// Both streams of the children of one scenario.
struct KeptOutput {
  KeptTail out;
  KeptTail err;

  ChildOutput texts() const { return {.out = out.text(), .err = err.text()}; }
};

}  // namespace zelk_process
