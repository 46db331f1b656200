// XML 1.0 escaping for the JUnit report.
#pragma once

#include <string>
#include <string_view>

namespace zelk_harness {

// Both functions return text that an XML 1.0 parser accepts and that reads
// back as `text` wherever XML can carry it:
//   - `&`, `<` and `>` become entity references;
//   - a carriage return becomes &#13; (a raw one would be normalised away);
//   - characters that XML 1.0 forbids even as references (the control
//     characters below U+0020 other than tab, line feed and carriage return,
//     and U+FFFE, U+FFFF) become U+FFFD;
//   - the other characters that zelk_text::is_shown_escaped() names (DEL, the
//     C1 controls, the bidirectional formatting characters), which XML allows,
//     become character references (&#x9b;), so that a report shown in a
//     terminal carries none of them raw;
//   - each ill-formed UTF-8 subpart becomes one U+FFFD, as in the json
//     report (zelk/text/utf8.h says which bytes make up a subpart).

// For element content: tab and line feed stay as they are.
std::string xml_escape_text(std::string_view text);

// For a double- or single-quoted attribute value: additionally `"` and `'`
// become &quot; and &apos;, and tab and line feed become &#9; and &#10; so
// that attribute-value normalisation keeps them.
std::string xml_escape_attribute(std::string_view text);

}  // namespace zelk_harness
