/*
 * Lists the selected scenarios without running them: each entry becomes one complete line, JSON or
 * text, that is written and flushed before the next.
 */
#include "listing.h"

#include <fmt/format.h>

#include "output.h"
#include "zelk/text/json_string.h"

namespace zelk_harness {
namespace {

using zelk_text::json_string;

// Every entry is a scenario of a separate suite program, which test tools call an integration test.
constexpr std::string_view KIND_TEXT = "integration test";

std::string json_line(const ScenarioEntry& entry) {
  const SourceSpan& at = entry.location;
  // Doubled braces are fmt's escape for literal ones. json_string supplies the quotes around its
  // values, so the placeholders have none. A location has a single line, which serves as both
  // start and end.
  return fmt::format(
      "{{\"type\":\"test\",\"event\":\"discovered\",\"name\":{},\"ignore\":{},\"kind\":{},\"source_path\":{},"
      "\"start_line\":{},\"start_col\":{},\"end_line\":{},\"end_col\":{}}}\n",
      json_string(entry.name), entry.ignored, json_string(KIND_TEXT), json_string(at.file), at.line, at.start_column,
      at.line, at.end_column);
}

}  // namespace

void write_listing(std::FILE* out, std::span<const ScenarioEntry> registry, const Selection& selection,
                   OutputFormat format, std::size_t runs_each) {
  for (std::size_t index : selection.selected) {
    const ScenarioEntry& entry = registry[index];
    // Whatever is not Json takes the text form here.
    write_and_flush(out, format == OutputFormat::Json ? json_line(entry) : fmt::format("{}: test\n", entry.name));
  }
  if (format == OutputFormat::Pretty) {
    // Three scenarios with `runs_each` 2 give three name lines but "6 tests".
    write_and_flush(out,
                    fmt::format("\n{}, 0 benchmarks\n", count_text(selection.selected.size() * runs_each, "test")));
  }
}

}  // namespace zelk_harness
