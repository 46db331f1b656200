// Framing: one message's segment table and segments, read from an InputStream
// whole into memory of its own, in one pass.
//
// This does what capnp::InputStreamMessageReader would, without setting aside
// the memory that a segment table declares before the bytes are known to be
// there: a table may declare up to 511 segments of 2^32 - 1 words (16 TiB) in
// a file of a few bytes. A stream that knows its size (a regular file) has the
// declared size checked against it first and gets its memory at once; any
// other stream gets a buffer that grows as its bytes arrive.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <expected>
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
  // Views of the segments, in order, for capnp::SegmentArrayMessageReader;
  // valid while this object lives.
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments() const {
    return kj::arrayPtr(segments_.data(), segments_.size());
  }

  // The bytes of all segments, the segment table left out.
  std::uint64_t size_in_bytes() const { return size_in_bytes_; }

 private:
  friend std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input,
                                                                          const MemoryHeadroom& headroom);

  MessageMemory memory_;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::uint64_t size_in_bytes_ = 0;
};

// Reads exactly one message's framing and segments and nothing after them. A
// short input, a bad segment count, a failed read or a stream that changed
// size while it was read is a CapnpError of kind Failed; running out of memory,
// or needing more than `headroom` (what the process could take when the read
// began) with 1/32 of the message to spare, is one of kind Overloaded, told
// before the memory is taken.
std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input, const MemoryHeadroom& headroom);

}  // namespace zelk_package
