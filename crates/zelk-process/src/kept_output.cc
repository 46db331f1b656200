/*
 * Keeps the tail of a stream in bounded memory and counts the bytes dropped before it. The buffer
 * may grow to twice the limit before it is trimmed, so that small appends do not each shift it.
 */
#include "zelk/process/kept_output.h"

#include <fmt/format.h>

namespace zelk_process {

std::string dropped_bytes_line(std::uint64_t dropped, std::size_t kept) {
  return fmt::format("[{} earlier bytes dropped; the last {} bytes follow]\n", dropped, kept);
}

void KeptTail::append(std::string_view bytes) {
  if (bytes.size() >= limit_) {
    dropped_ += bytes_.size() + (bytes.size() - limit_);
    bytes_.assign(bytes.substr(bytes.size() - limit_));
    return;
  }
  bytes_.append(bytes);
  // With a limit of 100, 150 held plus 60 new makes 210: the first 110 go.
  if (bytes_.size() > 2 * limit_) {
    const std::size_t excess = bytes_.size() - limit_;
    dropped_ += excess;
    bytes_.erase(0, excess);
  }
}

std::string KeptTail::text() const {
  // Whenever anything was dropped, at least `limit_` bytes are held.
  if (dropped_ == 0 && bytes_.size() <= limit_) return bytes_;
  const std::size_t excess = bytes_.size() - limit_;
  std::string text = dropped_bytes_line(dropped_ + excess, limit_);
  text.append(bytes_, excess);
  return text;
}

}  // namespace zelk_process
