/*
 * Derives counts, the flaky reason and display labels from the scenario reports, recounting on
 * each call so that nothing stored can go stale.
 */
#include "reporter.h"

#include <fmt/format.h>

namespace zelk_harness {

std::size_t SuiteReport::count(ScenarioStatus status) const {
  std::size_t n = 0;
  for (const ScenarioReport& c : scenarios) n += c.status == status ? 1 : 0;
  return n;
}

std::string_view SuiteReport::result_reason() const {
  const bool counts_say_it = count(ScenarioStatus::Failed) > 0 || count(ScenarioStatus::NotRun) > 0;
  // Flaky passes are given as the reason only when no failure or not-run scenario already explains
  // failed(); errors are not consulted.
  return !counts_say_it && flaky_fails && flaky_count() > 0 ? "flaky" : "";
}

std::size_t SuiteReport::flaky_count() const {
  std::size_t n = 0;
  for (const ScenarioReport& c : scenarios) n += c.flaky() ? 1 : 0;
  return n;
}

std::string scenario_label(const ScenarioReport& report) {
  if (!report.card) return std::string(report.entry->name);
  return fmt::format("{} [card {}]", report.entry->name, *report.card);
}

}  // namespace zelk_harness
