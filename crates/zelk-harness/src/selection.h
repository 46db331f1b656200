// Which registry entries a command line selects, and which of those run.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zelk/harness/harness.h"

namespace zelk_harness {

// What happens to entries marked ignored.
enum class IgnoredMode {
  Report,   // default: they stay selected but do not run; reported as ignored
  Only,     // --ignored: only they are selected, and they run
  Include,  // --include-ignored: they are selected and run like the others
};

struct SelectionCriteria {
  // An entry is selected when its name contains any filter (equals it, with
  // `exact`); every entry is when there is no filter.
  std::vector<std::string> filters{};
  // An entry whose name contains (equals, with `exact`) any of these is dropped.
  std::vector<std::string> skip_patterns{};
  bool exact = false;
  IgnoredMode ignored_mode = IgnoredMode::Report;
};

struct Selection {
  // Registry indices of the selected entries, in registry order; with
  // IgnoredMode::Report this includes the ignored ones that will not run.
  std::vector<std::size_t> selected;
  // The selected entries that run, in registry order.
  std::vector<std::size_t> to_run;
  // Registry size minus the selected count. Under IgnoredMode::Only the
  // entries that are not ignored count here.
  std::size_t filtered_out = 0;

  std::size_t ignored_count() const { return selected.size() - to_run.size(); }
};

Selection select_scenarios(std::span<const ScenarioEntry> registry, const SelectionCriteria& criteria);

}  // namespace zelk_harness
