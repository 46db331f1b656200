// Cap'n Proto pointers decoded straight from their words, for the direct walk
// of a profile (profile_decoder.h): structs, lists of structs and texts that
// lie in the segment of the pointer that names them. Each function takes the
// pointer's word and `at`, the index of the word in a segment of
// `segment_words` words, and computes where its target lies without reading
// it; the walk reads the target's words itself (message_words.h).
//
// Each answers Null (the pointer is null: an absent field), Read (a target of
// the shape the schema gives it or larger) or Other: anything else, a far
// pointer, a capability, a list of another element size, a struct or list
// element smaller than the schema's, anything malformed. A target must also
// lie in the segment, which the walk learns when it reads the target's words
// (inside()). The direct walk hands an Other, or a target outside the
// segment, to the generated readers, which decode it or fail with their own
// error; so these accept only what those readers read the same way, and
// never fail themselves.
//
// Every word is loaded once into a value and checked there: a file may change
// under the reader (it is then refused afterwards), and bounds checked on one
// load must hold for the value used.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zelk_package::wire {

enum class Shape : std::uint8_t { Null, Read, Other };

template <typename T>
T load(const std::byte* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}
inline std::uint64_t load64(const std::byte* bytes) { return load<std::uint64_t>(bytes); }
inline std::uint32_t load32(const std::byte* bytes) { return load<std::uint32_t>(bytes); }
inline std::uint16_t load16(const std::byte* bytes) { return load<std::uint16_t>(bytes); }

// A struct: word indices of its data section and its pointer section, and
// its size in words.
struct Struct {
  std::uint64_t data = 0;
  std::uint64_t pointers = 0;
  std::uint64_t words = 0;
};

// Where a list of structs lies: its tag word, then `words` words of elements.
struct ListWords {
  std::uint64_t tag = 0;
  std::uint64_t words = 0;
};

// A list of structs: element i's data section starts at word first + i *
// stride, its pointer section data_words later.
struct StructList {
  std::uint64_t first = 0;
  std::uint64_t stride = 0;
  std::uint32_t size = 0;
  std::uint16_t data_words = 0;
};

// Where a text lies: its bytes, the zero byte included, from word `first` on.
struct TextWords {
  std::uint64_t first = 0;
  std::uint64_t bytes = 0;
  std::uint64_t words() const { return (bytes + 7) / 8; }
};

namespace detail {

// A pointer's kind (bits 0 and 1) and a list pointer's element size (bits 32
// to 34), the fields that say what a pointer points at.
constexpr std::uint64_t SHAPE_BITS = 0x7'0000'0003;
constexpr std::uint64_t STRUCT_KIND = 0;
constexpr std::uint64_t BYTE_LIST = 0x2'0000'0001;
constexpr std::uint64_t COMPOSITE_LIST = 0x7'0000'0001;

// The first word after the pointer at `at`, moved by the pointer's signed
// 30-bit offset. An offset that points before the segment wraps around to a
// huge index, which inside() refuses like any other past the end.
inline std::uint64_t target_of(std::uint64_t at, std::uint64_t word) {
  const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
  return at + 1 + static_cast<std::uint64_t>(offset);
}

// [target, target + words) lies in the segment.
inline bool inside(std::uint64_t segment_words, std::uint64_t target, std::uint64_t words) {
  return target <= segment_words && words <= segment_words - target;
}

}  // namespace detail

// [first, first + words) lies in a segment of `segment_words` words.
inline bool inside(std::uint64_t segment_words, std::uint64_t first, std::uint64_t words) {
  return detail::inside(segment_words, first, words);
}

// A struct pointer whose struct has at least `data_words` of data and
// `pointer_count` pointers; out.words of them from out.data, if inside().
inline Shape struct_pointer(std::uint64_t word, std::uint64_t at, std::uint16_t data_words, std::uint16_t pointer_count,
                            Struct& out) {
  if (word == 0) return Shape::Null;
  const std::uint64_t data = (word >> 32) & 0xFFFF;
  const std::uint64_t pointers = word >> 48;
  const std::uint64_t target = detail::target_of(at, word);
  if ((word & 3) != detail::STRUCT_KIND || data < data_words || pointers < pointer_count) {
    return Shape::Other;
  }
  out = Struct{target, target + data, data + pointers};
  return Shape::Read;
}

// A pointer to a list of structs (Cap'n Proto's inline composite list), its
// tag and elements inside the segment; the tag, read from `out.tag`, is
// checked by struct_list_tag().
inline Shape struct_list_pointer(std::uint64_t word, std::uint64_t at, std::uint64_t segment_words, ListWords& out) {
  if (word == 0) return Shape::Null;
  const std::uint64_t declared_words = word >> 35;
  const std::uint64_t tag = detail::target_of(at, word);
  if ((word & detail::SHAPE_BITS) != detail::COMPOSITE_LIST ||
      !detail::inside(segment_words, tag, declared_words + 1)) {
    return Shape::Other;
  }
  out = ListWords{tag, declared_words};
  return Shape::Read;
}

// The list that `list` names, by its tag word: a struct pointer whose offset
// field counts the elements. Read when they have at least `data_words` of
// data and `pointer_count` pointers and fit in the words the list declares.
inline Shape struct_list_tag(std::uint64_t tag, const ListWords& list, std::uint16_t data_words,
                             std::uint16_t pointer_count, StructList& out) {
  const std::uint32_t size = static_cast<std::uint32_t>(tag) >> 2;
  const auto data = static_cast<std::uint16_t>(tag >> 32);
  const std::uint64_t pointers = tag >> 48;
  const std::uint64_t stride = data + pointers;
  if ((tag & 3) != detail::STRUCT_KIND || data < data_words || pointers < pointer_count ||
      std::uint64_t{size} * stride > list.words) {
    return Shape::Other;
  }
  out = StructList{list.tag + 1, stride, size, data};
  return Shape::Read;
}

// A pointer to a text: a list of bytes, at least the zero byte that ends it;
// out.words() words from out.first, if inside().
inline Shape text_pointer(std::uint64_t word, std::uint64_t at, TextWords& out) {
  if (word == 0) return Shape::Null;
  const std::uint64_t bytes = word >> 35;
  if ((word & detail::SHAPE_BITS) != detail::BYTE_LIST || bytes == 0) {
    return Shape::Other;
  }
  out = TextWords{detail::target_of(at, word), bytes};
  return Shape::Read;
}

// The text whose words (text.words() of them) are at `words`, without its
// zero byte; false when its last byte is not zero. Its words are ORed into
// `bits`, for ascii().
inline bool text_view(const std::byte* words, const TextWords& text, std::string_view& out, std::uint64_t& bits) {
  if (words[text.bytes - 1] != std::byte{0}) return false;
  // Most texts are names of one or two words: those without a loop.
  bits |= load64(words);
  if (text.bytes > 8) {
    bits |= load64(words + 8);
    for (std::uint64_t i = 2; i < text.words(); ++i) {
      bits |= load64(words + 8 * i);
    }
  }
  out = std::string_view(reinterpret_cast<const char*>(words), text.bytes - 1);
  return true;
}

// True when no byte ORed into `bits` has its top bit set: the texts were
// ASCII. The padding after a text's zero byte is ORed in as well; a writer
// writes zeros there, and a text whose padding is not is merely checked byte
// by byte instead.
inline bool ascii(std::uint64_t bits) { return (bits & 0x8080808080808080) == 0; }

}  // namespace zelk_package::wire
