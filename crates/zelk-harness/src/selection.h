// Which registry entries a command line selects, and which of those run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// One of `count` parts of the selection, so that several hosts can share a
// suite: the i-th selected entry (from 0, in registry order) belongs to the
// shard whose `index` is i mod count. Every selected entry lies in exactly one
// shard, whatever the count.
struct Shard {
  std::uint32_t index = 0;  // from 0, below `count`
  std::uint32_t count = 1;
};

struct SelectionCriteria {
  // An entry is selected when its name contains any filter (equals it, with
  // `exact`); every entry is when there is no filter.
  std::vector<std::string> filters{};
  // An entry whose name contains (equals, with `exact`) any of these is dropped.
  std::vector<std::string> skip_patterns{};
  bool exact = false;
  IgnoredMode ignored_mode = IgnoredMode::Report;
  // Applied last, to what the rest selects; the other shards' entries count
  // as filtered out.
  std::optional<Shard> shard{};
};

struct Selection {
  // Registry indices of the selected entries, in registry order; with
  // IgnoredMode::Report this includes the ignored ones that will not run.
  std::vector<std::size_t> selected;
  // The selected entries that run, in registry order.
  std::vector<std::size_t> to_run;
  // Registry size minus the selected count. Under IgnoredMode::Only the
  // entries that are not ignored count here, and so do other shards' entries.
  std::size_t filtered_out = 0;

  std::size_t ignored_count() const { return selected.size() - to_run.size(); }
};

Selection select_scenarios(std::span<const ScenarioEntry> registry, const SelectionCriteria& criteria);

}  // namespace zelk_harness
