#include "segment_reader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "capnp_error.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

constexpr std::size_t WORD_BYTES = sizeof(capnp::word);
// The first buffer for a stream of unknown size: enough for small profiles in
// one go, little enough to cost nothing when a table lies about what follows.
constexpr std::size_t FIRST_BUFFER_BYTES = std::size_t{64} << 10;

struct SegmentTable {
  std::vector<std::uint32_t> sizes;  // in words
  std::size_t table_bytes = 0;
  std::uint64_t total_bytes = 0;
};

std::uint32_t little_endian_u32(const std::byte* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap32(value);
  }
  return value;
}

CapnpError short_table(std::size_t needed, std::size_t got) {
  return framing_error(fmt::format(
      "failed to fill the whole buffer: the segment table needs {} bytes, the input ended after {}", needed, got));
}

CapnpError short_segments(std::uint64_t declared_bytes, std::uint64_t got) {
  return framing_error(fmt::format(
      "failed to fill the whole buffer: the segment table declares {} bytes of segments, the input ended after {}",
      declared_bytes, got));
}

CapnpError changed_size_while_read(std::uint64_t left_before, std::uint64_t left_after) {
  return framing_error(
      fmt::format("the file {} while it was read: {} bytes followed the message when reading began, {} "
                  "when it had been read",
                  left_after > left_before ? "grew" : "shrank", left_before, left_after));
}

// What a message of `bytes` leaves to spare for everything else the process
// does meanwhile (its pages, the view's sink, the allocator's rounding).
std::uint64_t spare_for(std::uint64_t bytes) { return bytes / 32; }

CapnpError over_limit(std::uint64_t bytes, const MemoryHeadroom& headroom) {
  CapnpError error = framing_error(
      fmt::format("reading the message needs {} bytes of memory and {} to spare, more than the {} bytes left under {}",
                  bytes, spare_for(bytes), headroom.bytes, headroom.limit));
  error.kind = CapnpErrorKind::Overloaded;
  return error;
}

bool over_headroom(std::uint64_t bytes, const MemoryHeadroom& headroom) {
  return bytes > headroom.bytes || headroom.bytes - bytes < spare_for(bytes);
}

// Where the `declared` bytes that follow in a regular file begin, with the
// file's offset moved past them; nothing when the stream offers no such file.
std::optional<std::uint64_t> past_segments(InputStream& input, std::uint64_t declared) {
  const int fd = input.regular_file_descriptor();
  if (fd < 0) return std::nullopt;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || ::lseek(fd, static_cast<off_t>(declared), SEEK_CUR) < 0) return std::nullopt;
  return static_cast<std::uint64_t>(offset);
}

// Reads until `buffer` is full or the stream ends; returns the bytes read.
std::expected<std::size_t, CapnpError> read_fully(InputStream& input, std::span<std::byte> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto got = input.read_some(buffer.subspan(filled));
    if (!got) {
      if (got.error() == std::errc::interrupted) {
        continue;  // streams retry EINTR themselves; one that does not loses nothing here
      }
      return std::unexpected(read_failure(got.error()));
    }
    if (*got == 0) {
      break;
    }
    filled += *got;
  }
  return filled;
}

std::expected<SegmentTable, CapnpError> read_segment_table(InputStream& input) {
  std::array<std::byte, 8> first;
  const auto got_first = read_fully(input, first);
  if (!got_first) {
    return std::unexpected(got_first.error());
  }
  if (*got_first == 0) {
    return std::unexpected(framing_error("premature end of file: the input holds no message"));
  }
  if (*got_first < first.size()) {
    return std::unexpected(short_table(first.size(), *got_first));
  }
  // The count field holds the number of segments minus one; 0xFFFFFFFF wraps to 0.
  const std::uint32_t count = little_endian_u32(first.data()) + 1;
  if (count == 0 || count > MAX_SEGMENT_COUNT) {
    return std::unexpected(framing_error(fmt::format("invalid number of segments: {}", count)));
  }
  SegmentTable table;
  // Count word and sizes, padded to whole words.
  table.table_bytes = (std::size_t{count} + 2) / 2 * WORD_BYTES;
  table.sizes.reserve(count);
  table.sizes.push_back(little_endian_u32(first.data() + 4));
  if (count > 1) {
    std::array<std::byte, (MAX_SEGMENT_COUNT + 1) / 2 * WORD_BYTES> rest;
    const std::size_t rest_bytes = table.table_bytes - first.size();
    const auto got_rest = read_fully(input, std::span(rest).first(rest_bytes));
    if (!got_rest) {
      return std::unexpected(got_rest.error());
    }
    if (*got_rest < rest_bytes) {
      return std::unexpected(short_table(table.table_bytes, first.size() + *got_rest));
    }
    for (std::uint32_t i = 1; i < count; ++i) {
      table.sizes.push_back(little_endian_u32(rest.data() + 4 * (i - 1)));
    }
  }
  for (const std::uint32_t size : table.sizes) {
    table.total_bytes += std::uint64_t{size} * WORD_BYTES;
  }
  return table;
}

}  // namespace

std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input, const MemoryHeadroom& headroom,
                                                                 bool may_leave_in_file) {
  const std::optional<std::uint64_t> size_before = input.known_size_left();
  auto table = read_segment_table(input);
  if (!table) {
    return std::unexpected(std::move(table.error()));
  }
  const std::uint64_t declared = table->total_bytes;
  // A stream of known size must hold what the table declares before any of it
  // is set aside; any other stream gets its buffer as the bytes arrive.
  std::optional<std::uint64_t> left_after;
  if (size_before) {
    const std::uint64_t available = *size_before - std::min<std::uint64_t>(*size_before, table->table_bytes);
    if (declared > available) {
      return std::unexpected(short_segments(declared, available));
    }
    left_after = available - declared;
  }

  MessageSegments message;
  if (size_before && declared > 0 && may_leave_in_file) {
    // The memory check comes first, as it does where the message is read
    // whole below: the decode may still need to read it whole.
    if (over_headroom(declared, headroom)) {
      return std::unexpected(over_limit(declared, headroom));
    }
    if (const auto offset = past_segments(input, declared)) {
      message.file_offset_ = *offset;
    }
  }
  std::uint64_t filled = message.in_file() ? declared : 0;
  while (filled < declared) {
    if (filled == message.memory_.capacity()) {
      const std::uint64_t wanted =
          size_before ? declared : std::min<std::uint64_t>(declared, std::max(FIRST_BUFFER_BYTES, 2 * filled));
      // Asked before the memory is taken: a limit refuses, where touching the
      // pages would have the process killed.
      if (over_headroom(wanted, headroom)) {
        return std::unexpected(over_limit(wanted, headroom));
      }
      if (wanted > SIZE_MAX || !message.memory_.grow_to(static_cast<std::size_t>(wanted))) {
        return std::unexpected(out_of_memory(wanted));
      }
    }
    const auto room = std::span(message.memory_.bytes() + filled, message.memory_.capacity() - filled);
    const auto got = read_fully(input, room);
    if (!got) {
      return std::unexpected(got.error());
    }
    filled += *got;
    if (*got < room.size()) {
      return std::unexpected(size_before ? shrank_while_read(declared, filled) : short_segments(declared, filled));
    }
  }
  if (left_after) {
    // A file that is still being written, or cut, while it is read may hold a
    // message that never was: refuse it rather than decode a mix.
    const std::uint64_t left_now = input.known_size_left().value_or(0);
    if (left_now != *left_after) {
      return std::unexpected(changed_size_while_read(*left_after, left_now));
    }
  }

  message.size_in_bytes_ = declared;
  if (message.in_file()) {
    message.segment_sizes_ = std::move(table->sizes);
  } else {
    message.view_segments(table->sizes, message.memory_.words());
  }
  return message;
}

std::expected<MessageSegments, CapnpError> read_segments_at(int fd, std::uint64_t offset,
                                                            std::span<const std::uint32_t> segment_sizes) {
  MessageSegments message;
  for (const std::uint32_t size : segment_sizes) {
    message.size_in_bytes_ += std::uint64_t{size} * WORD_BYTES;
  }
  const std::uint64_t declared = message.size_in_bytes_;
  if (declared > SIZE_MAX || !message.memory_.grow_to(static_cast<std::size_t>(declared))) {
    return std::unexpected(out_of_memory(declared));
  }
  const auto got = read_at(fd, offset, std::span(message.memory_.bytes(), static_cast<std::size_t>(declared)));
  if (!got) {
    return std::unexpected(read_failure(got.error()));
  }
  if (*got < declared) {
    return std::unexpected(shrank_while_read(declared, *got));
  }
  message.view_segments(std::vector<std::uint32_t>(segment_sizes.begin(), segment_sizes.end()),
                        message.memory_.words());
  return message;
}

void MessageSegments::view_segments(const std::vector<std::uint32_t>& sizes, const capnp::word* words) {
  segments_.reserve(sizes.size());
  for (const std::uint32_t size : sizes) {
    segments_.push_back(kj::arrayPtr(words, size));
    words += size;
  }
}

std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

CapnpError read_failure(std::error_code error) {
  CapnpError failure = framing_error("read error: " + zelk_text::system_error_text(error));
  failure.system_error = error;
  return failure;
}

CapnpError shrank_while_read(std::uint64_t declared_bytes, std::uint64_t got) {
  return framing_error(
      fmt::format("failed to fill the whole buffer: the file shrank while it was read (the segment table declares {} "
                  "bytes of segments, the input ended after {})",
                  declared_bytes, got));
}

CapnpError out_of_memory(std::uint64_t bytes) {
  CapnpError error = framing_error(fmt::format("out of memory for {} bytes of segments", bytes));
  error.kind = CapnpErrorKind::Overloaded;
  return error;
}

std::optional<PackageError> MessageSegments::changed_since_opened() {
  if (!in_file()) return std::nullopt;
  if (file_ == nullptr || file_->changed_since_opened()) {
    return PackageError(make_error_code(ReadError::ChangedWhileRead));
  }
  return std::nullopt;
}

}  // namespace zelk_package
