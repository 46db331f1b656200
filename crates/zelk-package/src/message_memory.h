// Word-aligned memory for one message's segments, owned by this object.
//
// Small messages live on the heap. Large ones get memory mapped here and
// marked for transparent huge pages, so that reading hundreds of megabytes
// costs a few hundred page faults instead of one per 4 KiB; growing such a
// buffer remaps its pages instead of copying them.
#pragma once

#include <capnp/common.h>

#include <cstddef>

namespace zelk_package {

class MessageMemory {
 public:
  MessageMemory() = default;
  ~MessageMemory();
  MessageMemory(MessageMemory&& other) noexcept;
  MessageMemory& operator=(MessageMemory&& other) noexcept;
  MessageMemory(const MessageMemory&) = delete;
  MessageMemory& operator=(const MessageMemory&) = delete;

  // Makes room for `bytes` (a multiple of the word size), keeping what the
  // buffer holds. False, leaving the buffer as it was, when the memory cannot
  // be had.
  bool grow_to(std::size_t bytes);

  std::byte* bytes() { return static_cast<std::byte*>(data_); }
  const capnp::word* words() const { return static_cast<const capnp::word*>(data_); }
  std::size_t capacity() const { return capacity_; }

 private:
  void release();

  void* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace zelk_package
