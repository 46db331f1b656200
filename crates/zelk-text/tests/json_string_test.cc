#include "zelk/text/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk_text {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

TEST(JsonString, EscapesQuotesBackslashesAndEveryCharacterShownEscaped) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"\x01\x1b[31m\x1f", R"("\u0001\u001b[31m\u001f")"},
      {std::string("\n\x1f\0", 3), R"("\n\u001f\u0000")"},
      {"del\x7F", R"("del\u007f")"},
      {"csi \xC2\x9B"
       "2J, st \xC2\x9C",
       R"("csi \u009b2J, st \u009c")"},                            // C1
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u0080\\u009f\xC2\xA0\""},  // U+00A0 is no control
      {"\xE2\x80\xAEtxt.exe \xE2\x81\xA6\xE2\x81\xA9 \xD8\x9C \xE2\x80\x8E\xE2\x80\x8F",
       R"("\u202etxt.exe \u2066\u2069 \u061c \u200e\u200f")"},  // bidirectional controls
      {"\xE2\x80\x8D\xE2\x80\xAF kept", "\"\xE2\x80\x8D\xE2\x80\xAF kept\""},
      {"/ stays", R"("/ stays")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(JsonString, ReplacesEachIllFormedSubpartOnce) {
  const Case cases[] = {
      {"bad\xFF\xFE end", "\"bad" + R + R + " end\""},
      {"\xC3\x28", "\"" + R + "(\""},
      {"cut \xE2\x82", "\"cut " + R + "\""},  // truncated at the end: one subpart
      {"\xE2\x82x", "\"" + R + "x\""},        // broken before another character
      {"\xF0\x9F\x99!", "\"" + R + "!\""},    // three bytes of a four-byte form
      {"\xF0\x9F\x98\x80\xF0\x9F", "\"\xF0\x9F\x98\x80" + R + "\""},
      {"\xC0\xAF", "\"" + R + R + "\""},                  // overlong: C0 never starts a sequence
      {"\xED\xA0\x80", "\"" + R + R + R + "\""},          // surrogate: A0 never follows ED
      {"\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},  // above U+10FFFF
      {"overlong \xC0\x80 surrogate \xED\xA0\x80", "\"overlong " + R + R + " surrogate " + R + R + R + "\""},
      {"\xE2\x82\"", "\"" + R + "\\\"\""},  // the byte that breaks it is escaped on its own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(JsonString, AppendsToWhatTheBufferHolds) {
  fmt::memory_buffer out;
  fmt::format_to(fmt::appender(out), "{{\"name\":");
  append_json_string(out, "a\tb");
  append_json_string(out, "\xFF");
  EXPECT_EQ(fmt::to_string(out), "{\"name\":\"a\\tb\"\"" + R + "\"");
}

}  // namespace
}  // namespace zelk_text
