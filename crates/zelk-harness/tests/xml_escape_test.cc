/*
 * Checks XML escaping with tables of input and expected output, one for element content and one
 * for attribute values. Both expect markup characters as entities, and U+FFFD in place of
 * ill-formed UTF-8 and control characters XML cannot hold.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml_escape.h"

namespace zelk_harness {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

// Quotes, tabs and line feeds stay as they are in element content, but a carriage return becomes a
// reference, because an XML parser would otherwise turn CR LF into a plain LF.
TEST(HarnessXmlEscape, EscapesTextForElementContent) {
  const Case cases[] = {
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"\"quoted\" 'single'", "\"quoted\" 'single'"},
      {"line\nfeed\ttab", "line\nfeed\ttab"},
      {"cr\r\n", "cr&#13;\n"},
      {"bell\x07 esc\x1b vt\x0b ff\x0c", "bell" + R + " esc" + R + " vt" + R + " ff" + R},
      {"nonchars \xEF\xBF\xBE\xEF\xBF\xBF kept \xEF\xBF\xBD", "nonchars " + R + R + " kept " + R},
      {"bad\xFF", "bad" + R},
      {"cut \xE2\x82", "cut " + R},                          // one ill-formed subpart
      {"\xE2\x82<\xC0\xAF", R + "&lt;" + R + R},             // C0 never starts a sequence
      {"surrogate \xED\xA0\x80", "surrogate " + R + R + R},  // A0 never follows ED
      {"caf\xC3\xA9 ]]>", "caf\xC3\xA9 ]]&gt;"},
      {"del\x7F csi\xC2\x9B"
       "2J \xE2\x80\xAEtxt \xC2\xA0",
       "del&#x7f; csi&#x9b;2J &#x202e;txt \xC2\xA0"},
  };
  for (const Case& c : cases) {
    // PrintToString makes control bytes readable in a failure message.
    EXPECT_EQ(xml_escape_text(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

// Line feeds and tabs become references here, since a parser turns raw ones in an attribute into
// spaces.
TEST(HarnessXmlEscape, EscapesAttributeValuesKeepingWhitespace) {
  const Case cases[] = {
      {"a < b & \"c\" 'd' > e", "a &lt; b &amp; &quot;c&quot; &apos;d&apos; &gt; e"},
      {"one\ntwo\tthree\rfour", "one&#10;two&#9;three&#13;four"},
      {"esc\x1b[0m", "esc" + R + "[0m"},
      {"bad\xC3", "bad" + R},
      {"\xE2\x81\xA6\xC2\x9D", "&#x2066;&#x9d;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_escape_attribute(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace zelk_harness
