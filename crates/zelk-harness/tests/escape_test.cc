/*
 * Compares the JSON and XML escapers with tables of raw input and the exact bytes expected back.
 * Each test walks its own table, and a failure prints the raw input. Bytes that cannot stand in
 * the output become U+FFFD, so the result stays valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_escape.h"
#include "xml_escape.h"

namespace zelk_harness {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

TEST(HarnessJsonEscape, EscapesQuotesBackslashesAndControlCharacters) {
  // Malformed UTF-8 gives one U+FFFD per byte here: the cut-off E2 82 gives two, the surrogate ED
  // A0 80 three. The NUL case passes its length, 5, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"\x01\x1b[31m\x1f", R"("\u0001\u001b[31m\u001f")"},
      {"del\x7F kept", "\"del\x7F kept\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xFE end", "\"bad" + R + R + " end\""},
      {"overlong \xC0\x80 surrogate \xED\xA0\x80", "\"overlong " + R + R + " surrogate " + R + R + R + "\""},
      {"cut \xE2\x82", "\"cut " + R + R + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(HarnessXmlEscape, EscapesTextForElementContent) {
  // A parser turns a bare CR into a line feed, so CR is written as &#13;. XML 1.0 cannot carry BEL
  // or ESC even as a reference, hence U+FFFD.
  const Case cases[] = {
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"\"quoted\" 'single'", "\"quoted\" 'single'"},
      {"line\nfeed\ttab", "line\nfeed\ttab"},
      {"cr\r\n", "cr&#13;\n"},
      {"bell\x07 esc\x1b vt\x0b ff\x0c", "bell" + R + " esc" + R + " vt" + R + " ff" + R},
      {"nonchars \xEF\xBF\xBE\xEF\xBF\xBF kept \xEF\xBF\xBD", "nonchars " + R + R + " kept " + R},
      {"bad\xFF", "bad" + R},
      {"caf\xC3\xA9 ]]>", "caf\xC3\xA9 ]]&gt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_escape_text(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(HarnessXmlEscape, EscapesAttributeValuesKeepingWhitespace) {
  // Attribute normalization would turn a raw tab or line break into a space, so these become
  // character references.
  const Case cases[] = {
      {"a < b & \"c\" 'd' > e", "a &lt; b &amp; &quot;c&quot; &apos;d&apos; &gt; e"},
      {"one\ntwo\tthree\rfour", "one&#10;two&#9;three&#13;four"},
      {"esc\x1b[0m", "esc" + R + "[0m"},
      {"bad\xC3", "bad" + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_escape_attribute(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace zelk_harness
