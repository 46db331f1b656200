// Framing: one message's segment table and segments, read from an InputStream
// whole into memory of its own, in one pass, or mapped from a regular file.
//
// This does what capnp::InputStreamMessageReader would, without setting aside
// the memory that a segment table declares before the bytes are known to be
// there: a table may declare up to 511 segments of 2^32 - 1 words (16 TiB) in
// a file of a few bytes. A stream that knows its size (a regular file) has the
// declared size checked against it first and gets its memory at once; any
// other stream gets a buffer that grows as its bytes arrive.
//
// A view's message in a regular file (InputStream::regular_file_descriptor())
// is left there after the same checks in the same order, the memory check
// included, and read as it is decoded (message_words.h): reading half a
// gigabyte into fresh memory cost a view more than decoding it, each new page
// of the process faulted in and zeroed, where decoding it a window at a time
// copies each byte once into a few buffers that stay. Only read() and pread()
// touch the file, so a file cut meanwhile ends a read early, which the reader
// reports, and can raise no signal.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "message_memory.h"
#include "report_budget.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"

namespace zelk_package {

// Segment count limit of the standard framing (the library's own limit).
inline constexpr std::uint32_t MAX_SEGMENT_COUNT = 511;

class MessageSegments {
 public:
  // Views of the segments in memory, in order, for
  // capnp::SegmentArrayMessageReader; valid while this object lives. Empty
  // for a message left in its file.
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments() const {
    return kj::arrayPtr(segments_.data(), segments_.size());
  }

  // The bytes of all segments, the segment table left out.
  std::uint64_t size_in_bytes() const { return size_in_bytes_; }

  // Left in its file rather than read into memory: the file's descriptor,
  // where in it the segments begin and their sizes in words. Such a message
  // keeps the file's stream (keep_file()), to read it and to ask, after each
  // decode, whether it changed.
  bool in_file() const { return file_offset_.has_value(); }
  int file_descriptor() const { return file_ ? file_->regular_file_descriptor() : -1; }
  std::uint64_t file_offset() const { return file_offset_.value_or(0); }
  std::span<const std::uint32_t> segment_sizes() const { return segment_sizes_; }
  void keep_file(std::unique_ptr<InputStream> file) { file_ = std::move(file); }

  // After a decode of a message left in its file: Io
  // ReadError::ChangedWhileRead when the file changed since it was opened,
  // which takes the decode's place whatever it made of the bytes. Nothing for
  // a message in memory, which nothing changes.
  std::optional<PackageError> changed_since_opened();

 private:
  friend std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input,
                                                                          const MemoryHeadroom& headroom,
                                                                          bool may_leave_in_file);
  friend std::expected<MessageSegments, CapnpError> read_segments_at(int fd, std::uint64_t offset,
                                                                     std::span<const std::uint32_t> segment_sizes);

  void view_segments(const std::vector<std::uint32_t>& sizes, const capnp::word* words);

  MessageMemory memory_;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::uint64_t size_in_bytes_ = 0;
  std::optional<std::uint64_t> file_offset_;
  std::vector<std::uint32_t> segment_sizes_;
  std::unique_ptr<InputStream> file_;
};

// Reads exactly one message's framing and segments and nothing after them. A
// short input, a bad segment count, a failed read or a stream that changed
// size while it was read is a CapnpError of kind Failed; running out of memory,
// or needing more than `headroom` (what the process could take when the read
// began) with 1/32 of the message to spare, is one of kind Overloaded, told
// before the memory is taken. With `may_leave_in_file`, a regular file's
// segments are left there once checked, the file's offset moved past them as
// reading them would have.
std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input, const MemoryHeadroom& headroom,
                                                                 bool may_leave_in_file);

// The segments of a message left in its file, read whole into memory from
// byte `offset` of `fd` with pread(): the message such a reader wants whole.
std::expected<MessageSegments, CapnpError> read_segments_at(int fd, std::uint64_t offset,
                                                            std::span<const std::uint32_t> segment_sizes);

// The errors of reading segments: a system error, and a file that ended
// `got` bytes into segments declared to be `declared_bytes` long.
CapnpError read_failure(std::error_code error);
CapnpError shrank_while_read(std::uint64_t declared_bytes, std::uint64_t got);
CapnpError out_of_memory(std::uint64_t bytes);

// Reads `buffer.size()` bytes of `fd` from `offset`, retrying interrupted and
// short reads; the bytes read, fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<std::byte> buffer);

}  // namespace zelk_package
