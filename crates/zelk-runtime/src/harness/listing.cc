/*
 * Prints the selected scenarios in selection order, one line each, as JSON events or as plain
 * names. A final count follows in the pretty format alone, so JSON output stays one object per
 * line.
 */
#include "harness/listing.h"

#include <fmt/format.h>

#include "harness/json_escape.h"
#include "harness/output.h"

namespace zelk_runtime::harness {
namespace {

std::string_view kind_text(TestKind kind) {
  switch (kind) {
    case TestKind::IntegrationTest: return "integration test";
  }
  return "integration test";
}

std::string json_line(const ScenarioEntry& entry) {
  const SourceSpan& at = entry.location;
  // The string placeholders have no quotes around them, so json_string must supply them. Both
  // start_line and end_line come from the span's single line.
  return fmt::format(
      "{{\"type\":\"test\",\"event\":\"discovered\",\"name\":{},\"ignore\":{},\"kind\":{},\"source_path\":{},"
      "\"start_line\":{},\"start_col\":{},\"end_line\":{},\"end_col\":{}}}\n",
      json_string(entry.name), entry.ignored, json_string(kind_text(entry.kind)), json_string(at.file), at.line,
      at.start_column, at.line, at.end_column);
}

}  // namespace

void write_listing(std::FILE* out, std::span<const ScenarioEntry> registry, const Selection& selection,
                   OutputFormat format) {
  for (std::size_t index : selection.selected) {
    // The index is not checked: a selection must be made from this same registry.
    const ScenarioEntry& entry = registry[index];
    write_and_flush(out, format == OutputFormat::Json ? json_line(entry) : fmt::format("{}: test\n", entry.name));
  }
  if (format == OutputFormat::Pretty) {
    write_and_flush(out, fmt::format("\n{}, 0 benchmarks\n", count_text(selection.selected.size(), "test")));
  }
}

}  // namespace zelk_runtime::harness
