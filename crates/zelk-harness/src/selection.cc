/*
 * Walks the registry once, collecting the indices of entries that pass the filters, skip patterns,
 * ignored mode and shard, and which of those run.
 */
#include "selection.h"

#include <algorithm>
#include <string_view>

namespace zelk_harness {
namespace {

bool matches_any(std::string_view name, const std::vector<std::string>& patterns, bool exact) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
  });
}

}  // namespace

Selection select_scenarios(std::span<const ScenarioEntry> registry, const SelectionCriteria& criteria) {
  Selection selection;
  std::size_t matched = 0;  // entries that pass every criterion but the shard
  for (std::size_t index = 0; index < registry.size(); ++index) {
    const ScenarioEntry& entry = registry[index];
    // An empty filter list must bypass matches_any(), which returns false for it and would drop
    // every entry.
    if (!criteria.filters.empty() && !matches_any(entry.name, criteria.filters, criteria.exact)) {
      continue;
    }
    if (matches_any(entry.name, criteria.skip_patterns, criteria.exact)) {
      continue;
    }
    if (criteria.ignored_mode == IgnoredMode::Only && !entry.ignored) {
      continue;
    }
    // The counter advances only for entries that reach this test: with count 3 and index 1, the
    // 2nd, 5th and 8th stay. A count of 0 would divide by zero.
    if (criteria.shard && matched++ % criteria.shard->count != criteria.shard->index) {
      continue;
    }
    selection.selected.push_back(index);
    if (!entry.ignored || criteria.ignored_mode != IgnoredMode::Report) {
      selection.to_run.push_back(index);
    }
  }
  selection.filtered_out = registry.size() - selection.selected.size();
  return selection;
}

}  // namespace zelk_harness
