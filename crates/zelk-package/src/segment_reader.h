// Framing: one message's segment table and segments, read from an InputStream.
//
// This does what capnp::InputStreamMessageReader would, without setting aside
// the memory that a segment table declares before the bytes have arrived: a
// table may declare up to 511 segments of 2^32 - 1 words (16 TiB) in a file of
// a few bytes. Streams get a buffer that grows with what they deliver; views
// (mapped files) have the declared size checked against the bytes they hold.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"

namespace zelk_package {

// Segment count limit of the standard framing (the library's own limit).
inline constexpr std::uint32_t MAX_SEGMENT_COUNT = 511;

// Words from malloc/realloc, so that a growing buffer can be remapped, not copied.
struct FreeWords {
  void operator()(capnp::word* words) const { std::free(words); }
};
using WordBuffer = std::unique_ptr<capnp::word, FreeWords>;

class MessageSegments {
 public:
  // Views of the segments, in order, for capnp::SegmentArrayMessageReader. They
  // point into this object's buffer or into the stream's view, so they stay
  // valid while both this object and the stream live.
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments() const {
    return kj::arrayPtr(segments_.data(), segments_.size());
  }

  // True when the segments lie in the stream's view rather than in this object.
  bool in_view() const { return in_view_; }

 private:
  friend std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input);

  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  WordBuffer owned_;
  bool in_view_ = false;
};

// Reads exactly one message's framing and segments and nothing after them. A
// short input, a bad segment count or a failed read is a CapnpError of kind
// Failed; running out of memory is one of kind Overloaded.
std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input);

}  // namespace zelk_package
