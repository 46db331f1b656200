// The words of a message's first segment, as the direct walk of a profile
// reads them (profile_decoder.h), and the whole message for the generated
// readers.
//
// A message in memory is all there from the start. One left in its file
// (segment_reader.h) is read as the walk asks for its words, through three
// windows that follow the walk's three places in a profile as a writer lays
// it out: the root and the tile list (Window::Tiles), the current tile's
// sample list (Window::Samples), and the steps, texts and metadata that the
// samples point to, one after another (Window::Steps). A window that does not
// hold the words asked for reads them with pread() into one of its few
// buffers, from those words on. What a window gave stays valid until the walk
// releases the window, after the element it read; a buffer is refilled only
// after that.
//
// Words that a window cannot give (more than a buffer holds, or spread over
// more buffers than it has for one element), and every element that the
// generated readers must read, have the whole message read into memory
// (whole()); from then on every word comes from there, and what the windows
// gave before stays valid.
#pragma once

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/common.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "segment_reader.h"
#include "zelk/package/package_error.h"

namespace zelk_package {

enum class Window : std::uint8_t { Tiles, Samples, Steps };

class MessageWords {
 public:
  // Bytes a window's buffer holds: large enough that a pread() costs little
  // beside the copy it makes, small enough that the buffers stay in the
  // cache (on the 518 MB test profile 64 KiB took a few percent less time
  // than 256 KiB, and a quarter less than 1 MiB). An element larger than this
  // (a text, a step's metadata list) has the message read whole.
  static constexpr std::size_t WINDOW_BYTES = std::size_t{64} << 10;

  // A message in memory, which must outlive this object.
  explicit MessageWords(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);
  // A message left in `fd`, its segments of `segment_sizes` words from byte
  // `offset`, read through windows of `window_bytes` (a multiple of 8).
  MessageWords(int fd, std::uint64_t offset, std::span<const std::uint32_t> segment_sizes,
               std::size_t window_bytes = WINDOW_BYTES);
  MessageWords(const MessageWords&) = delete;
  MessageWords& operator=(const MessageWords&) = delete;
  ~MessageWords();

  // Words in the first segment; 0 for a message without segments.
  std::uint64_t segment_words() const { return segment_words_; }

  // A window's current buffer: `words` words from word `first` at `bytes`.
  // A walk that keeps a copy while it reads one element spares get() its
  // loads; the copy holds until get() or release() of that window.
  struct View {
    const std::byte* bytes = nullptr;
    std::uint64_t first = 0;
    std::uint64_t words = 0;

    // Words [first, first + count) when the view holds them, else nullptr.
    const std::byte* find(std::uint64_t from, std::uint64_t count) const {
      // Wraps around for `from` before the view, which the test refuses too.
      const std::uint64_t offset = from - first;
      return offset < words && count <= words - offset ? bytes + offset * 8 : nullptr;
    }
  };
  const View& view(Window window) const { return views_[static_cast<std::size_t>(window)]; }

  // Words [first, first + count) of the first segment, which lie in it (count
  // at least 1); nullptr
  // when `window` cannot give them or reading them failed: whole() then reads
  // the message whole, or tells the failure.
  const std::byte* get(Window window, std::uint64_t first, std::uint64_t count) {
    if (const std::byte* words = view(window).find(first, count)) {
      return words;
    }
    return get_elsewhere(window, first, count);
  }

  // Done with what `window` gave for one element: its buffers but the
  // current one may be refilled.
  void release(Window window) {
    WindowBuffers& buffers = windows_[static_cast<std::size_t>(window)];
    if (buffers.others_held) {
      release_others(buffers);
    }
  }

  // The whole message in memory and a reader over it, read now if it was
  // left in its file; or why it could not be read (a Capnp error of a
  // failed read, a file that shrank, no memory for it).
  std::expected<capnp::MessageReader*, PackageError> whole();

 private:
  // Words [first, end) of the first segment, at `bytes`.
  struct Buffer {
    const std::byte* bytes = nullptr;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    bool held = false;
    std::unique_ptr<capnp::word[]> storage;
  };
  static constexpr std::size_t BUFFERS = 3;
  // The buffers of one window; buffers[BUFFERS] views the whole segment once
  // the message is in memory.
  struct WindowBuffers {
    std::array<Buffer, BUFFERS + 1> buffers;
    std::size_t current_index = BUFFERS;
    // Whether a buffer but the current one is held.
    bool others_held = false;
  };

  const std::byte* get_elsewhere(Window window, std::uint64_t first, std::uint64_t count);
  void make_current(Window window, std::size_t index);
  void release_others(WindowBuffers& buffers);
  void view_whole(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

  std::array<View, 3> views_;
  std::array<WindowBuffers, 3> windows_;
  std::uint64_t segment_words_ = 0;
  // A message in memory, or read whole from its file.
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments_;
  bool in_memory_ = false;
  std::optional<MessageSegments> read_whole_;
  std::optional<capnp::SegmentArrayMessageReader> reader_;
  // A message left in its file.
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::vector<std::uint32_t> segment_sizes_;
  std::uint64_t window_words_ = 0;
  std::optional<CapnpError> failure_;
};

}  // namespace zelk_package
