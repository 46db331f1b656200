// The reader's failures as sentences: this library's framing texts and the
// Cap'n Proto library's common ones in our words, so that neither a person
// nor the suite's diagnostic shows a library's internals.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "zelk/package/package_error.h"

namespace zelk_package {
namespace {

// The Cap'n Proto library's common texts, in our words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> LIBRARY_TEXTS = {{
    {"Message contains far pointer to unknown segment.", "a far pointer points into a segment the message lacks"},
    {"Message contains double-far pointer to unknown segment.",
     "a far pointer points into a segment the message lacks"},
    {"Message contains out-of-bounds far pointer.", "a far pointer points outside its segment"},
    {"Message contained out-of-bounds struct pointer.", "a pointer points outside its segment"},
    {"Message contained out-of-bounds list pointer.", "a pointer points outside its segment"},
    {"Message contains out-of-bounds list pointer.", "a pointer points outside its segment"},
    {"Message contained out-of-bounds text pointer.", "a pointer points outside its segment"},
    {"Message contained out-of-bounds data pointer.", "a pointer points outside its segment"},
    {"Message contains non-struct pointer where struct pointer was expected.",
     "a pointer that should lead to a struct leads to something else"},
    {"Message contains non-list pointer where list pointer was expected.",
     "a pointer that should lead to a list leads to something else"},
    {"Message contains non-list pointer where text was expected.",
     "a pointer that should lead to a text leads to something else"},
    {"Message contains list pointer of non-bytes where text was expected.",
     "a pointer that should lead to a text leads to a list of something else"},
    {"Message contains text that is not NUL-terminated.", "a text does not end in a zero byte"},
    {"Text blob missing NUL terminator.", "a text does not end in a zero byte"},
    {"Message contained list with incompatible element type.",
     "a list's elements are not of the type the schema gives them"},
    {"Message contains amplified list pointer.", "a list declares more elements than the message can hold"},
    {"Message is too deeply-nested or contains cycles.  See capnp::ReaderOptions.",
     "the message nests deeper than 64 levels, or its pointers form a cycle"},
}};

// Matches `text` against `pattern`, where each "{}" stands for a decimal number;
// the numbers, or nothing when it does not match.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> match(std::string_view text, std::string_view pattern) {
  // Works through both strings from the front: each round compares and drops the fixed text before
  // the next hole, then reads that hole's number from what is left of `text`.
  std::array<std::uint64_t, N> numbers{};
  std::size_t found = 0;
  while (!pattern.empty()) {
    const std::size_t hole = pattern.find("{}");
    // Without a further hole, `hole` is npos and substr() takes the whole rest of the pattern.
    const std::string_view fixed = pattern.substr(0, hole);
    if (!text.starts_with(fixed)) return std::nullopt;
    text.remove_prefix(fixed.size());
    if (hole == std::string_view::npos) break;
    pattern.remove_prefix(hole + 2);
    // A pattern with more holes than N matches nothing; the test must come before numbers[found]
    // is written, which would be past the end.
    if (found == N) return std::nullopt;
    // from_chars stops at the first character that is not a digit and accepts no leading space or
    // sign for an unsigned type. A number above 64 bits sets an error, so such a text does not
    // match either.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), numbers[found]);
    if (parsed.ec != std::errc{} || parsed.ptr == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(parsed.ptr - text.data()));
    ++found;
  }
  // Both sides must be used up. With the pattern "invalid number of segments: {}", a text ending
  // in "600" gives {600}, while one ending in "600x" leaves "x" over and is refused.
  if (!text.empty() || found != N) return std::nullopt;
  return numbers;
}

// The framing texts of this library (segment_reader.cc), as sentences.
std::optional<std::string> framing_sentence(std::string_view extra) {
  if (extra == "premature end of file: the input holds no message") {
    return "the file is empty";
  }
  // Both numbers must parse, though only the second is shown: "needs 8 bytes, the input ended
  // after 5" gives {8, 5} and the sentence says that the file ends after 5 bytes.
  if (const auto n = match<2>(extra,
                              "failed to fill the whole buffer: the segment table needs {} bytes, the input "
                              "ended after {}")) {
    return fmt::format("the file ends after {} bytes, inside the segment table", (*n)[1]);
  }
  // Starts like the pattern above and parts from it at "declares"; here both numbers go into the
  // sentence.
  if (const auto n = match<2>(extra,
                              "failed to fill the whole buffer: the segment table declares {} bytes of "
                              "segments, the input ended after {}")) {
    return fmt::format("the file ends inside the segments: the segment table declares {} bytes of them, {} follow it",
                       (*n)[0], (*n)[1]);
  }
  if (const auto n = match<1>(extra, "invalid number of segments: {}")) {
    return fmt::format("the segment table declares {} segments (1 to 511 can be read)", (*n)[0]);
  }
  // Not a framing text: sentence() goes on to the library's texts.
  return std::nullopt;
}

// The library's "expected CONDITION [VALUES]; Message ..." keeps only the message.
std::string_view without_condition(std::string_view extra) {
  if (extra.starts_with("expected ")) {
    // The last "; " is the one that counts, since the condition or its values may hold one too:
    // "expected x [a; b]; Text blob missing NUL terminator." keeps only the part from "Text" on.
    // Without a separator the text stays whole.
    if (const std::size_t end = extra.rfind("; "); end != std::string_view::npos) {
      return extra.substr(end + 2);
    }
  }
  return extra;
}

}  // namespace

// Tries the framing texts on `extra` as it stands, then strips the library's condition and looks
// the rest up in LIBRARY_TEXTS. The lookup needs the stripped form, because its entries hold the
// message alone and are compared whole, full stop included.
std::string CapnpError::sentence() const {
  if (auto sentence = framing_sentence(extra)) {
    return std::move(*sentence);
  }
  const std::string_view message = without_condition(extra);
  for (const auto& [library, ours] : LIBRARY_TEXTS) {
    if (message == library) return std::string(ours);
  }
  // A message the table does not know comes out in the library's own words, without its condition.
  // It may hold any bytes, so error_text() makes the sentence printable before showing it.
  return std::string(message);
}

std::string Utf8Error::sentence() const {
  // With a length, the bytes after the valid part are wrong in themselves: error_len 1 and
  // valid_up_to 3 give "a text has 1 byte that cannot form a character after its first 3 bytes".
  // Without one, the text stopped before its last character was complete.
  if (error_len) {
    return fmt::format("a text has {} {} that cannot form a character after its first {} bytes", *error_len,
                       *error_len == 1 ? "byte" : "bytes", valid_up_to);
  }
  return fmt::format("a text ends inside a character after its first {} bytes", valid_up_to);
}

}  // namespace zelk_package
