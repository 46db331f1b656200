#include "segment_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "capnp_error.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

constexpr std::size_t WORD_BYTES = sizeof(capnp::word);
// The first buffer for a stream: big enough for small profiles in one go, small
// enough to cost nothing when a table lies about what follows.
constexpr std::size_t FIRST_BUFFER_WORDS = std::size_t{1} << 17;  // 1 MiB

struct SegmentTable {
  std::vector<std::uint32_t> sizes;  // in words
  std::size_t table_bytes = 0;
  std::uint64_t total_words = 0;
};

std::uint32_t little_endian_u32(const std::byte* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = __builtin_bswap32(value);
  }
  return value;
}

CapnpError read_failure(std::error_code error) {
  return framing_error("read error: " + zelk_text::system_error_text(error));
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

// `fill` reads into a buffer and returns how many bytes it got (fewer only at
// the end of the input), so one parser serves streams and views.
template <typename Fill>
std::expected<SegmentTable, CapnpError> read_segment_table(Fill&& fill) {
  std::byte first[8];
  const auto got_first = fill(std::span(first));
  if (!got_first) {
    return std::unexpected(got_first.error());
  }
  if (*got_first == 0) {
    return std::unexpected(framing_error("premature end of file: the input holds no message"));
  }
  if (*got_first < sizeof first) {
    return std::unexpected(short_table(sizeof first, *got_first));
  }
  // The count field holds the number of segments minus one; 0xFFFFFFFF wraps to 0.
  const std::uint32_t count = little_endian_u32(first) + 1;
  if (count == 0 || count > MAX_SEGMENT_COUNT) {
    return std::unexpected(framing_error(fmt::format("invalid number of segments: {}", count)));
  }
  SegmentTable table;
  // Count word and sizes, padded to whole words.
  table.table_bytes = (std::size_t{count} + 2) / 2 * WORD_BYTES;
  table.sizes.reserve(count);
  table.sizes.push_back(little_endian_u32(first + 4));

  std::vector<std::byte> rest(table.table_bytes - sizeof first);
  if (!rest.empty()) {
    const auto got_rest = fill(std::span(rest));
    if (!got_rest) {
      return std::unexpected(got_rest.error());
    }
    if (*got_rest < rest.size()) {
      return std::unexpected(short_table(table.table_bytes, sizeof first + *got_rest));
    }
    for (std::uint32_t i = 1; i < count; ++i) {
      table.sizes.push_back(little_endian_u32(rest.data() + 4 * (i - 1)));
    }
  }
  for (const std::uint32_t size : table.sizes) {
    table.total_words += size;
  }
  return table;
}

CapnpError out_of_memory(std::uint64_t bytes) {
  return CapnpError{CapnpErrorKind::Overloaded, fmt::format("out of memory for {} bytes of segments", bytes), {}, 0};
}

// The segments' words, where they lie in memory, and the buffer holding them
// when it is ours.
struct SegmentWords {
  SegmentTable table;
  const capnp::word* words = nullptr;
  WordBuffer owned;
};

// A view holds the whole input already: check the declared size against it and
// point into it, copying only when the message is not word-aligned in memory.
std::expected<SegmentWords, CapnpError> segments_in_view(InputStream& input, std::span<const std::byte> view) {
  std::size_t offset = 0;
  auto from_view = [&](std::span<std::byte> buffer) -> std::expected<std::size_t, CapnpError> {
    const std::size_t count = std::min(buffer.size(), view.size() - offset);
    if (count > 0) {  // an empty view may have no address at all
      std::memcpy(buffer.data(), view.data() + offset, count);
    }
    offset += count;
    return count;
  };
  auto table = read_segment_table(from_view);
  if (!table) {
    return std::unexpected(table.error());
  }
  SegmentWords found{std::move(*table), nullptr, nullptr};
  const std::uint64_t available = view.size() - found.table.table_bytes;
  const std::uint64_t declared = found.table.total_words * WORD_BYTES;
  if (declared > available) {
    return std::unexpected(short_segments(declared, available));
  }
  const std::byte* start = view.data() + found.table.table_bytes;
  if (reinterpret_cast<std::uintptr_t>(start) % alignof(capnp::word) == 0) {
    found.words = reinterpret_cast<const capnp::word*>(start);
  } else {
    found.owned.reset(static_cast<capnp::word*>(std::malloc(std::max<std::size_t>(declared, 1))));
    if (!found.owned) {
      return std::unexpected(out_of_memory(declared));
    }
    std::memcpy(found.owned.get(), start, declared);
    found.words = found.owned.get();
  }
  if (const auto consumed = input.consume(found.table.table_bytes + declared); !consumed) {
    return std::unexpected(read_failure(consumed.error()));
  }
  return found;
}

// A stream delivers bytes as they come: the buffer doubles as they arrive, so
// its size follows what the stream really holds, not what the table claims.
// realloc moves large blocks by remapping pages rather than copying them.
std::expected<SegmentWords, CapnpError> segments_from_stream(InputStream& input) {
  auto table = read_segment_table([&](std::span<std::byte> buffer) { return read_fully(input, buffer); });
  if (!table) {
    return std::unexpected(table.error());
  }
  SegmentWords found{std::move(*table), nullptr, nullptr};
  const std::uint64_t declared_bytes = found.table.total_words * WORD_BYTES;
  std::size_t capacity_words = 0;
  std::size_t filled_bytes = 0;
  while (filled_bytes < declared_bytes) {
    if (filled_bytes == capacity_words * WORD_BYTES) {
      const auto grown = static_cast<std::size_t>(
          std::min<std::uint64_t>(found.table.total_words, std::max(FIRST_BUFFER_WORDS, capacity_words * 2)));
      void* bigger = std::realloc(found.owned.get(), grown * WORD_BYTES);
      if (bigger == nullptr) {
        return std::unexpected(out_of_memory(grown * WORD_BYTES));
      }
      static_cast<void>(found.owned.release());  // realloc has already freed it
      found.owned.reset(static_cast<capnp::word*>(bigger));
      capacity_words = grown;
    }
    auto* base = reinterpret_cast<std::byte*>(found.owned.get());
    const auto got = read_fully(input, std::span(base + filled_bytes, capacity_words * WORD_BYTES - filled_bytes));
    if (!got) {
      return std::unexpected(got.error());
    }
    filled_bytes += *got;
    if (filled_bytes < capacity_words * WORD_BYTES) {
      return std::unexpected(short_segments(declared_bytes, filled_bytes));
    }
  }
  found.words = found.owned.get();
  return found;
}

}  // namespace

std::expected<MessageSegments, CapnpError> read_message_segments(InputStream& input) {
  const auto view = input.view_remaining();
  auto found = view ? segments_in_view(input, *view) : segments_from_stream(input);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  MessageSegments message;
  message.owned_ = std::move(found->owned);
  message.in_view_ = view.has_value() && !message.owned_;
  message.segments_.reserve(found->table.sizes.size());
  const capnp::word* words = found->words;
  for (const std::uint32_t size : found->table.sizes) {
    message.segments_.push_back(kj::arrayPtr(words, size));
    words += size;
  }
  return message;
}

}  // namespace zelk_package
