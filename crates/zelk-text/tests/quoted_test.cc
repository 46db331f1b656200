#include "zelk/text/quoted.h"

#include <gtest/gtest.h>

namespace zelk_text {
namespace {

TEST(Quoted, ShowsAnyBytesAsOnePrintableLine) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"remote-tile H2D and D2H", R"("remote-tile H2D and D2H")"},
      {R"(a "b" \ c)", R"("a \"b\" \\ c")"},
      {"line\nfeed\ttab\rreturn", R"("line\nfeed\ttab\rreturn")"},
      {"zero\0inside"sv, R"("zero\0inside")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc3\x28", R"("\x{c3}(")"},
      {"cut \xe2\x82", R"("cut \x{e2}\x{82}")"},
      {"\xf0\x9f\x98!", R"("\x{f0}\x{9f}\x{98}!")"},  // every byte of a broken sequence is shown
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},    // a surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.text), c.expected);
    EXPECT_EQ(quoted(c.text, QuoteStyle::Text), c.expected);
  }
}

TEST(Quoted, BytesStyleKeepsOnlyPrintableAscii) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"/tmp/zelk profile.bin", R"("/tmp/zelk profile.bin")"},
      {"a\"b\xff", R"("a\"b\xff")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"line\nfeed\ttab\r", R"("line\x0afeed\x09tab\x0d")"},
      {"zero\0inside"sv, R"("zero\x00inside")"},
      {"\x1b[0m\x7f ~", R"("\x1b[0m\x7f ~")"},
      {"caf\xc3\xa9", R"("caf\xc3\xa9")"},  // UTF-8 or not, bytes are bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.text, QuoteStyle::Bytes), c.expected);
  }
}

}  // namespace
}  // namespace zelk_text
