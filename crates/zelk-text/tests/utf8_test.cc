#include "zelk/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk_text {
namespace {

TEST(Utf8, DecodesStrictlyTakingMaximalSubparts) {
  struct Decode {
    std::string input;
    char32_t code_point;
    std::size_t length;
    bool valid;
    bool truncated = false;
  };
  const Decode cases[] = {
      {"A", U'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBE", 0xFFFE, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},       // just below the surrogates
      {"\xE0\xA0\x80", 0x800, 3, true},        // the shortest three-byte form
      {"\xF0\x90\x80\x80", 0x10000, 4, true},  // the shortest four-byte form
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1, false},          // overlong
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong: 80 never follows E0
      {"\xF0\x80\x80\x80", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate: A0 never follows ED
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\xC3\x28", 0xFFFD, 1, false},            // continuation missing
      {"\xE2\x82x", 0xFFFD, 2, false},           // E2 82 fitted, x breaks it
      {"\xF0\x9F\x98\x41", 0xFFFD, 3, false},    // three bytes fitted
      {"\xE2\x82", 0xFFFD, 2, false, true},      // the text ends inside
      {"\xF0\x9F\x98", 0xFFFD, 3, false, true},  // the text ends inside
      {"\xC3", 0xFFFD, 1, false, true},          // the text ends after the lead
      {"\xE0\x80", 0xFFFD, 1, false},            // 80 breaks it before the end
  };
  for (const Decode& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const DecodedCodePoint decoded = decode_utf8(c.input);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.valid, c.valid);
    EXPECT_EQ(decoded.truncated, c.truncated);
  }
}

TEST(Utf8, EncodesEveryLength) {
  for (char32_t c : {U'A', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string text;
    append_utf8(text, c);
    const DecodedCodePoint decoded = decode_utf8(text);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.code_point, c);
    EXPECT_EQ(decoded.length, text.size());
  }
}

// The ASCII runs are skipped a word at a time: a fault there would misplace
// or miss a bad byte at some offset within or after a word.
TEST(Utf8, FindsTheFirstViolationAtEveryOffset) {
  for (std::size_t offset = 0; offset < 20; ++offset) {
    SCOPED_TRACE(offset);
    const std::string ascii(offset, 'a');
    EXPECT_FALSE(find_invalid_utf8(ascii).has_value());
    EXPECT_FALSE(find_invalid_utf8(ascii + "\xC3\xA9" + ascii).has_value());

    const auto stray = find_invalid_utf8(ascii + "\xFF" + ascii);
    ASSERT_TRUE(stray.has_value());
    EXPECT_EQ(stray->valid_up_to, offset);
    EXPECT_EQ(stray->sequence.length, 1u);
    EXPECT_FALSE(stray->sequence.truncated);

    const auto cut = find_invalid_utf8(ascii + "\xC3\xA9" + ascii + "\xE2\x82");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->valid_up_to, 2 * offset + 2);
    EXPECT_EQ(cut->sequence.length, 2u);
    EXPECT_TRUE(cut->sequence.truncated);
  }
}

TEST(Utf8, ReportsOnlyTheFirstViolation) {
  const auto first = find_invalid_utf8("\xC3\xA9\xE2\x82x\xFF");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->valid_up_to, 2u);
  EXPECT_EQ(first->sequence.length, 2u);
  EXPECT_FALSE(first->sequence.valid);
  EXPECT_FALSE(first->sequence.truncated);
  EXPECT_FALSE(find_invalid_utf8("").has_value());
  EXPECT_FALSE(find_invalid_utf8(std::string("a\0b", 3)).has_value());
}

TEST(Utf8, TellsAsciiFromAnythingElse) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string("operation.exchange\0\x7F", 20)));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
  EXPECT_FALSE(is_ascii("\x80"));
}

}  // namespace
}  // namespace zelk_text
