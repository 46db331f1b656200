/*
 * Checks the quoting functions against tables of inputs and exact expected texts. The first test
 * walks code points around the boundaries of the escaped ranges and holds is_shown_escaped(),
 * is_printable() and the text forms to the same verdict. The second feeds terminal control
 * sequences through those forms, and the last two pin the text and byte styles of quoted(),
 * including what becomes of broken UTF-8.
 */
#include "zelk/text/quoted.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zelk/text/utf8.h"

namespace zelk_text {
namespace {

// The one rule, at the edges of each range it escapes: every form shows a
// character escaped exactly when is_shown_escaped() names it.
TEST(Quoted, EscapesControlAndBidirectionalCharactersAtTheEdgesOfEachRange) {
  struct Case {
    char32_t code_point;
    bool escaped;
  };
  const Case cases[] = {
      {0x01, true},    {0x1F, true},    {0x20, false},   {0x7E, false},    {0x7F, true},  // C0, DEL
      {0x80, true},    {0x9B, true},    {0x9C, true},    {0x9D, true},     {0x9F, true},  // C1
      {0xA0, false},   {0xE9, false},   {0x061B, false}, {0x061C, true},   {0x061D, false},
      {0x200D, false}, {0x200E, true},  {0x200F, true},  {0x2010, false},  {0x2029, false},
      {0x202A, true},  {0x202E, true},  {0x202F, false}, {0x2065, false},  {0x2066, true},
      {0x2069, true},  {0x206A, false}, {0xFEFF, false}, {0x1F600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c.code_point)));
    std::string text = "a";
    append_utf8(text, c.code_point);
    const std::string escaped = fmt::format("a\\u{{{:x}}}", static_cast<unsigned>(c.code_point));
    EXPECT_EQ(is_shown_escaped(c.code_point), c.escaped);
    EXPECT_EQ(is_printable(text), !c.escaped);
    EXPECT_EQ(zelk_text::quoted(text), "\"" + (c.escaped ? escaped : text) + "\"");  // not std::quoted
    EXPECT_EQ(shown(text), c.escaped ? "\"" + escaped + "\"" : text);
    EXPECT_EQ(quoted_argument(text), c.escaped ? "\"" + escaped + "\"" : "'" + text + "'");
    EXPECT_EQ(shown_lines(text), c.escaped ? escaped : text);
  }
}

// What reaches a terminal through each form: nothing it acts on.
TEST(Quoted, EveryFormEscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string_view text;
    std::string quoted;  // quoted(), and shown() and quoted_argument() of text that is not printable
    // Not simply the quoted form without its quotes: newlines, tabs, double quotes and backslashes
    // stay raw here.
    std::string shown_lines;
  };
  using namespace std::string_view_literals;
  // A hex escape in C++ takes in every hex digit that follows, so the literal is split before 2J;
  // the sv suffix keeps the text after an embedded NUL.
  const Case cases[] = {
      {"bad\x1b]0;x\x07.capnp", R"("bad\u{1b}]0;x\u{7}.capnp")", R"(bad\u{1b}]0;x\u{7}.capnp)"},
      {"\xc2\x9b"
       "2J\xc2\x9dtitle\xc2\x9c",
       R"("\u{9b}2J\u{9d}title\u{9c}")", R"(\u{9b}2J\u{9d}title\u{9c})"},
      {"invoice\xe2\x80\xaegnp.exe", R"("invoice\u{202e}gnp.exe")", R"(invoice\u{202e}gnp.exe)"},
      {"\xe2\x81\xa6isolate\xe2\x81\xa9", R"("\u{2066}isolate\u{2069}")", R"(\u{2066}isolate\u{2069})"},
      {"1\x1b[31m", R"("1\u{1b}[31m")", R"(1\u{1b}[31m)"},
      {"cut \xc2", R"("cut \x{c2}")", R"(cut \x{c2})"},     // a C1 character's first byte alone
      {"lone \x9b", R"("lone \x{9b}")", R"(lone \x{9b})"},  // C1 as a raw byte is not UTF-8
      {"line 1\n\tline 2\r\n", R"("line 1\n\tline 2\r\n")", "line 1\n\tline 2\\r\n"},
      {R"(say "C:\dir")", R"("say \"C:\\dir\"")", R"(say "C:\dir")"},
      {"zero\0byte"sv, R"("zero\0byte")", R"(zero\0byte)"},
  };
  for (const Case& c : cases) {
    // The trace carries the escaped form, so this message sends no raw control characters to the
    // terminal.
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted(c.text), c.quoted);
    // The printable case, say "C:\dir", is left out: shown() returns it bare and quoted_argument()
    // puts it in single quotes.
    if (!is_printable(c.text)) {
      EXPECT_EQ(shown(c.text), c.quoted);
      EXPECT_EQ(quoted_argument(c.text), c.quoted);
    }
    EXPECT_EQ(shown_lines(c.text), c.shown_lines);
  }
}

TEST(Quoted, ShowsAnyBytesAsOnePrintableLine) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  using namespace std::string_view_literals;
  // For C3 28 only the C3 is shown as a raw byte: 28 is a valid character by itself, so decoding
  // resumes there and prints a parenthesis.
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
    // Naming the style must change nothing, which pins Text as the default.
    EXPECT_EQ(quoted(c.text, QuoteStyle::Text), c.expected);
  }
}

TEST(Quoted, BytesStyleKeepsOnlyPrintableAscii) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  using namespace std::string_view_literals;
  // Newline and tab get hex here, not \n and \t, and the last case shows valid UTF-8 escaped byte
  // by byte.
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
