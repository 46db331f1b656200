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
// A regular file that can be mapped (InputStream::mappable_descriptor(), at a
// word-aligned offset) has its segments mapped instead of copied, after the
// same checks in the same order, the memory check included: the mapping's
// pages are the process's memory as much as a copy's. Copying half a
// gigabyte into fresh memory cost a view more than decoding it (each page
// zeroed by the kernel, then written, where a mapping takes the page cache's
// pages as they are). Whatever keeps a file from being mapped so (a file
// system without mappings, a page that cannot be read, a file cut meanwhile)
// sends it down the reading path, which meets that as its own error.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "file_mapping.h"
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

  // Mapped from the file rather than read into memory of its own. A mapped
  // message reads the file as it is decoded, so it keeps the file's stream
  // (keep_file()) to ask, after each decode, whether the file changed.
  bool mapped() const { return mapping_.has_value(); }
  void keep_file(std::unique_ptr<InputStream> file) { file_ = std::move(file); }

  // After a decode of a mapped message: the error that takes the decode's
  // place when the file changed since it was opened (Io
  // ReadError::ChangedWhileRead), or when a page of it was lost meanwhile
  // without the file seeming to change (the Capnp error of a failed read,
  // EIO). Nothing for a message in memory of its own, which nothing changes.
  std::optional<PackageError> changed_while_mapped();

 private:
  friend std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input,
                                                                          const MemoryHeadroom& headroom, bool may_map);

  MessageMemory memory_;
  std::optional<FileMapping> mapping_;
  std::unique_ptr<InputStream> file_;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  std::uint64_t size_in_bytes_ = 0;
};

// Reads exactly one message's framing and segments and nothing after them (a
// mapped message leaves the offset after its segments too). A short input, a
// bad segment count, a failed read or a stream that changed size while it was
// read is a CapnpError of kind Failed; running out of memory, or needing more
// than `headroom` (what the process could take when the read began) with 1/32
// of the message to spare, is one of kind Overloaded, told before the memory
// is taken or the file mapped. `may_map` false always copies.
std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input, const MemoryHeadroom& headroom,
                                                                 bool may_map);

}  // namespace zelk_package
