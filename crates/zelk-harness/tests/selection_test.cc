/*
 * Runs select_scenarios over a small fixed registry and compares the whole outcome, flattened into
 * one string, with the expected text. A Selection holds registry indices, so the helpers turn them
 * back into names before the comparison. Each case thus checks at once which entries are selected,
 * which of those run, and how the rest are counted. The scenario bodies do nothing, since
 * selection only decides and no scenario is started here.
 */
#include "selection.h"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk_harness {
namespace {

void nothing() {}

// The names overlap on purpose: "alpha" is a substring of "alpha_beta", and "beta" also occurs in
// it, so substring and exact matching give different results. Only gamma carries the ignored flag.
// Adding or renaming an entry changes the counts in nearly every expected string below.
const ScenarioEntry REGISTRY[] = {
    {"alpha", &nothing, {}}, {"alpha_beta", &nothing, {}},  {"beta", &nothing, {}},
    {"delta", &nothing, {}}, {"gamma", &nothing, {}, true},
};

// Indices are positions in REGISTRY and are not range-checked, so this may be used only on
// selections made from that array.
std::string names(const std::vector<std::size_t>& indices) {
  std::vector<std::string_view> out;
  for (std::size_t i : indices) out.push_back(REGISTRY[i].name);
  return fmt::format("{}", fmt::join(out, ","));
}

std::string describe(const Selection& s) {
  return fmt::format("selected=[{}] run=[{}] filtered_out={} ignored={}", names(s.selected), names(s.to_run),
                     s.filtered_out, s.ignored_count());
}

TEST(HarnessSelection, FiltersSkipsAndIgnoredModes) {
  struct Case {
    SelectionCriteria criteria;
    std::string expected;
  };
  // In each case, selected plus filtered_out makes five, and ignored is what was selected but will
  // not run. Skipping "beta" and "ta" drops alpha_beta, beta and delta, which leaves alpha and
  // gamma: filtered_out=3, and gamma counts as ignored=1. Under IgnoredMode::Only the four
  // ordinary entries count as filtered out, not as ignored.
  const Case cases[] = {
      {{}, "selected=[alpha,alpha_beta,beta,delta,gamma] run=[alpha,alpha_beta,beta,delta] filtered_out=0 ignored=1"},
      {{.ignored_mode = IgnoredMode::Include},
       "selected=[alpha,alpha_beta,beta,delta,gamma] run=[alpha,alpha_beta,beta,delta,gamma] filtered_out=0 ignored=0"},
      {{.ignored_mode = IgnoredMode::Only}, "selected=[gamma] run=[gamma] filtered_out=4 ignored=0"},
      {{.filters = {"alpha"}}, "selected=[alpha,alpha_beta] run=[alpha,alpha_beta] filtered_out=3 ignored=0"},
      {{.filters = {"alpha"}, .exact = true}, "selected=[alpha] run=[alpha] filtered_out=4 ignored=0"},
      {{.filters = {"alph"}, .exact = true}, "selected=[] run=[] filtered_out=5 ignored=0"},
      {{.filters = {"beta", "delta"}},
       "selected=[alpha_beta,beta,delta] run=[alpha_beta,beta,delta] filtered_out=2 ignored=0"},
      {{.filters = {"beta", "delta"}, .exact = true},
       "selected=[beta,delta] run=[beta,delta] filtered_out=3 ignored=0"},
      {{.filters = {"nothing"}}, "selected=[] run=[] filtered_out=5 ignored=0"},
      {{.filters = {"gam"}}, "selected=[gamma] run=[] filtered_out=4 ignored=1"},
      {{.skip_patterns = {"alpha"}}, "selected=[beta,delta,gamma] run=[beta,delta] filtered_out=2 ignored=1"},
      {{.skip_patterns = {"alpha"}, .exact = true},
       "selected=[alpha_beta,beta,delta,gamma] run=[alpha_beta,beta,delta] filtered_out=1 ignored=1"},
      {{.skip_patterns = {"beta", "ta"}}, "selected=[alpha,gamma] run=[alpha] filtered_out=3 ignored=1"},
      {{.skip_patterns = {""}}, "selected=[] run=[] filtered_out=5 ignored=0"},
      {{.filters = {"a"}, .skip_patterns = {"beta"}},
       "selected=[alpha,delta,gamma] run=[alpha,delta] filtered_out=2 ignored=1"},
      {{.filters = {"alpha"}, .skip_patterns = {"alpha"}}, "selected=[] run=[] filtered_out=5 ignored=0"},
      {{.filters = {"gam"}, .ignored_mode = IgnoredMode::Only},
       "selected=[gamma] run=[gamma] filtered_out=4 ignored=0"},
      {{.filters = {"alpha"}, .ignored_mode = IgnoredMode::Only}, "selected=[] run=[] filtered_out=5 ignored=0"},
      {{.skip_patterns = {"gamma"}, .ignored_mode = IgnoredMode::Include},
       "selected=[alpha,alpha_beta,beta,delta] run=[alpha,alpha_beta,beta,delta] filtered_out=1 ignored=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("filters=[{}] skip=[{}] exact={} mode={}", fmt::join(c.criteria.filters, ","),
                             fmt::join(c.criteria.skip_patterns, ","), c.criteria.exact,
                             static_cast<int>(c.criteria.ignored_mode)));
    EXPECT_EQ(describe(select_scenarios(REGISTRY, c.criteria)), c.expected);
  }
}

TEST(HarnessSelection, EmptyRegistrySelectsNothing) {
  EXPECT_EQ(describe(select_scenarios({}, {})), "selected=[] run=[] filtered_out=0 ignored=0");
}

}  // namespace
}  // namespace zelk_harness
