#include "suite/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace zelk_runtime {
namespace {

// The order in which the source file defines the scenarios.
const std::vector<std::string> SOURCE_ORDER = {
    "initialized_local_tile_d2h_works",
    "local_h2d_and_d2h_round_trip_works",
    "initialized_d2d_relay_and_d2h_work",
    "large_h2d_timed_relay_and_d2h_composition_works",
    "h2d_compute_d2d_compute_d2h_works",
    "compiler_segmented_allocation_executes_on_hardware",
    "remote_tile_h2d_and_d2h_work",
    "high_address_large_h2d_and_d2h_work",
    "initialized_remote_tile_d2h_works",
    "distinct_sources_can_write_disjoint_host_ranges",
    "host_routes_cover_every_endpoint_field",
    "randomized_multi_tile_host_round_trips_work",
    "all_tile_reduction_works",
    "sparse_compute_to_dense_exchange_works",
    "all_tile_permutation_works",
    "direct_multicast_works",
    "multicast_receiver_can_send_in_same_phase",
    "randomized_static_d2d_graphs_work",
    "blocked_gemm_with_cycle_profile_works",
    "flash_attention_matches_host_softmax_across_encoder_shapes",
};

std::vector<std::string> read_lines(const std::string& path) {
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
  std::vector<std::string> sorted = SOURCE_ORDER;
  std::sort(sorted.begin(), sorted.end());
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
    ASSERT_EQ(entry.location.end_column - entry.location.start_column, entry.name.size());
    EXPECT_EQ(line.substr(entry.location.start_column - 1, entry.name.size()), entry.name);
    by_line.emplace_back(entry.location.line, std::string(entry.name));
  }
  std::sort(by_line.begin(), by_line.end());
  std::vector<std::string> defined;
  for (const auto& [line, name] : by_line) {
    defined.push_back(name);
  }
  EXPECT_EQ(defined, SOURCE_ORDER);
}

}  // namespace
}  // namespace zelk_runtime
