/*
 * Hands out pointers to words of the first segment, from memory or from a file read piece by
 * piece. The inline get() tries the window's current view and calls get_elsewhere() on a miss,
 * which switches to a held buffer or fills a free one. When that gives nullptr, whole() loads
 * every segment and view_whole() points all windows at the loaded copy. The first failure is kept
 * in failure_ and stops further reads.
 */
#include "message_words.h"

#include <algorithm>
#include <utility>

#include "zelk/package/reader_options.h"

namespace zelk_package {

MessageWords::MessageWords(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) : segments_(segments) {
  view_whole(segments);
}

// Reads nothing yet: the views start with zero words, so the first get() misses and fills a
// buffer.
MessageWords::MessageWords(int fd, std::uint64_t offset, std::span<const std::uint32_t> segment_sizes,
                           std::size_t window_bytes)
    : segment_words_(segment_sizes.empty() ? 0 : segment_sizes[0]),
      fd_(fd),
      offset_(offset),
      segment_sizes_(segment_sizes.begin(), segment_sizes.end()),
      window_words_(window_bytes / 8) {}

MessageWords::~MessageWords() = default;

void MessageWords::view_whole(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
  segments_ = segments;
  in_memory_ = true;
  segment_words_ = segments.size() == 0 ? 0 : segments[0].size();
  const auto* bytes = segments.size() == 0 ? nullptr : reinterpret_cast<const std::byte*>(segments[0].begin());
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    // Only the extra slot changes, so the other buffers keep their storage and pointers given
    // earlier stay valid.
    windows_[i].buffers[BUFFERS] = Buffer{bytes, 0, segment_words_, true, nullptr};
    make_current(static_cast<Window>(i), BUFFERS);
  }
}

void MessageWords::make_current(Window which, std::size_t index) {
  WindowBuffers& window = windows_[static_cast<std::size_t>(which)];
  // The buffer that stops being current stays held until release().
  window.others_held =
      window.others_held || (index != window.current_index && index != BUFFERS && window.current_index != BUFFERS);
  window.current_index = index;
  const Buffer& buffer = window.buffers[index];
  views_[static_cast<std::size_t>(which)] = View{buffer.bytes, buffer.first, buffer.end - buffer.first};
}

const std::byte* MessageWords::get_elsewhere(Window which, std::uint64_t first, std::uint64_t count) {
  WindowBuffers& window = windows_[static_cast<std::size_t>(which)];
  // Subtracting after the test of `first` keeps a huge count from wrapping around.
  if (in_memory_ || failure_ || first > segment_words_ || count > segment_words_ - first) {
    return nullptr;
  }
  for (std::size_t i = 0; i < BUFFERS; ++i) {
    const Buffer& buffer = window.buffers[i];
    if (buffer.held && first >= buffer.first && first + count <= buffer.end) {
      make_current(which, i);
      return buffer.bytes + (first - buffer.first) * 8;
    }
  }
  const auto free = std::ranges::find_if(window.buffers.begin(), window.buffers.begin() + BUFFERS,
                                         [](const Buffer& buffer) { return !buffer.held; });
  // With all three buffers held for one element, refilling any would break pointers the walk still
  // uses.
  if (count > window_words_ || free == window.buffers.begin() + BUFFERS) {
    return nullptr;
  }
  Buffer& buffer = *free;
  if (!buffer.storage) {
    buffer.storage = std::make_unique_for_overwrite<capnp::word[]>(window_words_);
  }
  // With 8192-word windows, first 10000 and a segment of 12000 words, end is 12000 and 16000 bytes
  // are read.
  const std::uint64_t end = std::min(first + window_words_, segment_words_);
  auto* bytes = reinterpret_cast<std::byte*>(buffer.storage.get());
  const auto got = read_at(fd_, offset_ + first * 8, std::span(bytes, (end - first) * 8));
  if (!got) {
    failure_ = read_failure(got.error());
    return nullptr;
  }
  if (*got < (end - first) * 8) {
    std::uint64_t declared = 0;
    for (const std::uint32_t size : segment_sizes_) {
      declared += std::uint64_t{size} * 8;
    }
    // The second number is how far into the message the file still had bytes.
    failure_ = shrank_while_read(declared, first * 8 + *got);
    return nullptr;
  }
  buffer.bytes = bytes;
  buffer.first = first;
  buffer.end = end;
  // Set only after a full read, so a failed one leaves the buffer free.
  buffer.held = true;
  make_current(which, static_cast<std::size_t>(free - window.buffers.begin()));
  return bytes;
}

void MessageWords::release_others(WindowBuffers& window) {
  for (std::size_t i = 0; i < BUFFERS; ++i) {
    if (i != window.current_index) {
      window.buffers[i].held = false;
    }
  }
  window.others_held = false;
}

std::expected<capnp::MessageReader*, PackageError> MessageWords::whole() {
  if (reader_) {
    return &*reader_;
  }
  if (failure_) {
    return std::unexpected(PackageError(*failure_));
  }
  if (!in_memory_) {
    auto read = read_segments_at(fd_, offset_, segment_sizes_);
    if (!read) {
      // Copied before the move below, so later calls report the same error.
      failure_ = read.error();
      return std::unexpected(PackageError(std::move(read.error())));
    }
    read_whole_.emplace(std::move(*read));
    // Must follow the emplace, since the windows point into read_whole_, and precede reader_,
    // which is built over segments_.
    view_whole(read_whole_->segments());
  }
  reader_.emplace(segments_, capnp_reader_options());
  return &*reader_;
}

}  // namespace zelk_package
