// The --list output.
//
// Text (pretty and terse):      JSON, one object per line:
//   alpha: test                   {"type":"test","event":"discovered","name":"alpha","ignore":false,
//   beta: test                     "kind":"integration test","source_path":"crates/x/suite.cc",
//                                  "start_line":12,"start_col":15,"end_line":12,"end_col":20}
//   2 tests, 0 benchmarks
//
// The terse text form has the NAME lines only, without the blank line and
// count that close the pretty form.
#pragma once

#include <cstdio>
#include <span>

#include "command_line.h"
#include "selection.h"
#include "zelk/harness/harness.h"

namespace zelk_harness {

// Lists `selection.selected` in registry order. `format` must not be Junit.
// `runs_each`: how many tests each scenario is in the run (the cards of a
// sweep, --each-card), which the count says.
void write_listing(std::FILE* out, std::span<const ScenarioEntry> registry, const Selection& selection,
                   OutputFormat format, std::size_t runs_each = 1);

}  // namespace zelk_harness
