#include "zelk/package/error_text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "package_error_text.h"
#include "zelk/text/quoted.h"

namespace zelk_package {
namespace {

constexpr std::string_view NOT_CAPNP = "not a Cap'n Proto message";
constexpr std::string_view NOT_A_PROFILE = "not a valid profile";
constexpr std::string_view NOT_UTF8 = "invalid UTF-8";
constexpr std::string_view CANNOT_READ = "cannot read";
constexpr std::string_view TOO_LARGE = "too large to read";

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
  std::array<std::uint64_t, N> numbers{};
  std::size_t found = 0;
  while (!pattern.empty()) {
    const std::size_t hole = pattern.find("{}");
    const std::string_view fixed = pattern.substr(0, hole);
    if (!text.starts_with(fixed)) return std::nullopt;
    text.remove_prefix(fixed.size());
    if (hole == std::string_view::npos) break;
    pattern.remove_prefix(hole + 2);
    if (found == N) return std::nullopt;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), numbers[found]);
    if (parsed.ec != std::errc{} || parsed.ptr == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(parsed.ptr - text.data()));
    ++found;
  }
  if (!text.empty() || found != N) return std::nullopt;
  return numbers;
}

// The framing texts of this library (segment_reader.cc), as sentences.
std::optional<std::string> framing_sentence(std::string_view extra) {
  if (extra == "premature end of file: the input holds no message") {
    return "the file is empty";
  }
  if (const auto n = match<2>(extra,
                              "failed to fill the whole buffer: the segment table needs {} bytes, the input "
                              "ended after {}")) {
    return fmt::format("the file ends after {} bytes, inside the segment table", (*n)[1]);
  }
  if (const auto n = match<2>(extra,
                              "failed to fill the whole buffer: the segment table declares {} bytes of "
                              "segments, the input ended after {}")) {
    return fmt::format("the file ends inside the segments: the segment table declares {} bytes of them, {} follow it",
                       (*n)[0], (*n)[1]);
  }
  if (const auto n = match<1>(extra, "invalid number of segments: {}")) {
    return fmt::format("the segment table declares {} segments (1 to 511 can be read)", (*n)[0]);
  }
  return std::nullopt;
}

// The library's "expected CONDITION [VALUES]; Message ..." keeps only the message.
std::string_view without_condition(std::string_view extra) {
  if (extra.starts_with("expected ")) {
    if (const std::size_t end = extra.rfind("; "); end != std::string_view::npos) {
      return extra.substr(end + 2);
    }
  }
  return extra;
}

std::string capnp_detail(const CapnpError& error) {
  if (auto sentence = framing_sentence(error.extra)) {
    return std::move(*sentence);
  }
  const std::string_view message = without_condition(error.extra);
  for (const auto& [library, ours] : LIBRARY_TEXTS) {
    if (message == library) return std::string(ours);
  }
  // The library's own text, made printable: it may hold any byte.
  const std::string quoted = zelk_text::quoted(message);
  return quoted.substr(1, quoted.size() - 2);
}

std::string utf8_detail(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("a text has {} {} that cannot form a character after its first {} bytes", *error.error_len,
                       *error.error_len == 1 ? "byte" : "bytes", error.valid_up_to);
  }
  return fmt::format("a text ends inside a character after its first {} bytes", error.valid_up_to);
}

struct Words {
  std::string operator()(const PackageError::Capnp& e) const {
    if (e.error.system_error) {
      return fmt::format("{}: {}", CANNOT_READ, io_error_text(e.error.system_error));
    }
    if (e.error.kind == CapnpErrorKind::Overloaded) {
      return fmt::format("{}: {}", TOO_LARGE, e.error.extra);
    }
    return fmt::format("{}: {}", NOT_CAPNP, capnp_detail(e.error));
  }
  std::string operator()(const PackageError::Io& e) const {
    return fmt::format("{}: {}", CANNOT_READ, io_error_text(e.error));
  }
  std::string operator()(const PackageError::Utf8& e) const {
    return fmt::format("{}: {}", NOT_UTF8, utf8_detail(e.error));
  }
  std::string operator()(const PackageError::SchemaEnum& e) const {
    return fmt::format("{}: a step's kind is {}, which the schema does not define (it has 0 to 3)", NOT_A_PROFILE,
                       e.error.value);
  }
  std::string operator()(const PackageError::Invalid& e) const {
    const std::string quoted = zelk_text::quoted(e.message);
    return fmt::format("{}: {}", NOT_A_PROFILE, quoted.substr(1, quoted.size() - 2));
  }
};

}  // namespace

std::string error_text(const PackageError& error) { return std::visit(Words{}, error.variant()); }

std::string error_text(const OpenError& error) { return fmt::format("{}: {}", CANNOT_READ, error.diagnostic()); }

}  // namespace zelk_package
