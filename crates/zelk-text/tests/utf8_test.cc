#include "zelk/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk_text {
namespace {

TEST(Utf8, DecodesStrictly) {
  struct Decode {
    std::string input;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  const Decode cases[] = {
      {"A", U'A', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC3\xA9x", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBE", 0xFFFE, 3, true},
      {"\x80", 0xFFFD, 1, false},          // lone continuation byte
      {"\xC0\x80", 0xFFFD, 1, false},      // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1, false},      // overlong
      {"\xE0\x80\x80", 0xFFFD, 1, false},  // overlong
      {"\xF0\x80\x80\x80", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},   // truncated at the end
      {"\xE2\x82x", 0xFFFD, 1, false},  // truncated before another character
  };
  for (const Decode& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const DecodedCodePoint decoded = decode_utf8(c.input);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.valid, c.valid);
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

}  // namespace
}  // namespace zelk_text
