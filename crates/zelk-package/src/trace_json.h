// JSON string writing for the trace export.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace zelk_package::trace_json {

// Appends `text` as a quoted JSON string. Quotes and backslashes are escaped,
// control characters (U+0000 to U+001F) become \u00XX, well-formed UTF-8 is
// copied as it is, and each ill-formed subsequence (maximal subpart, as the
// Unicode standard recommends) becomes one U+FFFD: the result is always valid
// JSON in UTF-8, whatever bytes `text` holds.
void append_string(fmt::memory_buffer& out, std::string_view text);

}  // namespace zelk_package::trace_json
