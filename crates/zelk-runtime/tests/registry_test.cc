/*
 * Checks the scenario registry against the scenario table, by name and by source position. Both
 * tests start from the table's order: one sorts it to get the order the registry must have, the
 * other compares it unsorted with the registry's entries put in line order. The second reads the
 * sources under ZELK_WORKSPACE_ROOT, so they must be there at run time.
 */
#include "suite/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "zelk/testing/scenario_table.h"

namespace zelk_runtime {
namespace {

// The order in which the source file defines the scenarios: the table's.
std::vector<std::string> source_order() {
  std::vector<std::string> names;
  for (const zelk_testing::Scenario& scenario : zelk_testing::scenarios()) {
    names.push_back(scenario.name);
  }
  return names;
}

std::vector<std::string> read_lines(const std::string& path) {
  // A file that cannot be opened gives no lines, which the caller's size check reports.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(Registry, HoldsTheTwentyScenariosInByteOrderOfName) {
  auto registry = scenario_registry();
  std::vector<std::string> names;
  for (const auto& entry : registry) {
    names.emplace_back(entry.name);
    EXPECT_FALSE(entry.ignored) << entry.name;
    EXPECT_NE(entry.run, nullptr) << entry.name;
  }
  std::vector<std::string> sorted = source_order();
  std::sort(sorted.begin(), sorted.end());
  // Comparing whole lists also catches a missing, extra or doubled name.
  EXPECT_EQ(names, sorted);
}

TEST(Registry, SourceLocationsPointAtEachNameInDefinitionOrder) {
  std::vector<std::pair<std::uint32_t, std::string>> by_line;
  for (const auto& entry : scenario_registry()) {
    SCOPED_TRACE(std::string(entry.name));
    const std::string file(entry.location.file);
    ASSERT_FALSE(file.starts_with("/")) << "path must be relative to the workspace root";
    const auto lines = read_lines(std::string(ZELK_WORKSPACE_ROOT) + "/" + file);
    ASSERT_GE(lines.size(), entry.location.line);
    const std::string& line = lines[entry.location.line - 1];
    // The end column is exclusive: a 5-byte name at column 9 ends at 14.
    ASSERT_EQ(entry.location.end_column - entry.location.start_column, entry.name.size());
    // Lines and columns count from 1, string indexes from 0.
    EXPECT_EQ(line.substr(entry.location.start_column - 1, entry.name.size()), entry.name);
    by_line.emplace_back(entry.location.line, std::string(entry.name));
  }
  // The file is not in the key, so this is definition order only while one file holds every
  // scenario.
  std::sort(by_line.begin(), by_line.end());
  std::vector<std::string> defined;
  for (const auto& [line, name] : by_line) {
    defined.push_back(name);
  }
  EXPECT_EQ(defined, source_order());
}

}  // namespace
}  // namespace zelk_runtime
