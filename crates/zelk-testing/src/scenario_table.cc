/*
 * Holds the table of end-to-end scenarios and the lookups over it. Each scenario names one or more
 * launches, and each launch pairs a runner program with the environment settings it needs.
 * scenarios() builds the table once, and the other lookups scan it in table order. A setting may
 * hold the marker PROFILE_PATH, which a caller replaces through settings_with_profile before using
 * the launch.
 */
#include "zelk/testing/scenario_table.h"

#include <algorithm>
#include <stdexcept>

namespace zelk_testing {
namespace {

// These are 86 distinct tile numbers. The first 64 come in 16 groups of four, n, n+90, n+1 and
// n+91, with n going from 0 to 1380 in steps of 92; the other 22 are the even numbers from 456
// down to 414.
const std::string HOST_TILES_86 =
    "0,90,1,91,92,182,93,183,184,274,185,275,276,366,277,367,368,458,369,459,460,550,461,551,552,642,553,643,644,"
    "734,645,735,736,826,737,827,828,918,829,919,920,1010,921,1011,1012,1102,1013,1103,1104,1194,1105,1195,1196,"
    "1286,1197,1287,1288,1378,1289,1379,1380,1470,1381,1471,456,454,452,450,448,446,444,442,440,438,436,434,432,"
    "430,428,426,424,422,420,418,416,414";

// Shared by the scenarios that launch zelk-host-e2e; the others spell out their own text.
const std::string HOST = "launch host exchange test runner";

std::vector<Scenario> make_table() {
  // An entry gives the scenario's name, its launches and two descriptive texts. Empty braces after
  // a runner mean that it needs no settings. Where a scenario has several launches, the last text
  // describes the first of them: the randomized round trip quotes bytes=4 and the tiles of its
  // first launch, not the 1024 or 8192 bytes of the later two. Setting values are strings, so the
  // seed written in hexadecimal goes through std::to_string and is passed in decimal, like the two
  // seeds after it.
  return {
      {"initialized_local_tile_d2h_works",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_D2H_ONLY", "1"}}}},
       HOST,
       "initialized tile D2H"},
      {"local_h2d_and_d2h_round_trip_works", {{"zelk-host-e2e", {}}}, HOST, "local H2D and D2H"},
      {"initialized_d2d_relay_and_d2h_work",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}}}},
       HOST,
       "initialized D2D relay and D2H"},
      {"large_h2d_timed_relay_and_d2h_composition_works",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_BYTES", "2048"}}}},
       HOST,
       "large H2D, timed D2D relay, and D2H composition"},
      {"h2d_compute_d2d_compute_d2h_works",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_BYTES", "4"}}}},
       HOST,
       "H2D, compute, D2D, compute, and D2H composition"},
      {"compiler_segmented_allocation_executes_on_hardware",
       {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "compiler-segmented-add"}}}},
       "launch compiler allocation hardware test runner",
       "compiler-generated add spanning segmented SRAM arenas"},
      {"remote_tile_h2d_and_d2h_work",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILE", "1471"}, {"ZELK_HOST_TEST_BYTES", "8192"}}}},
       HOST,
       "remote-tile H2D and D2H"},
      {"high_address_large_h2d_and_d2h_work",
       {{"zelk-host-e2e",
         {{"ZELK_HOST_TEST_TILE", "100"}, {"ZELK_HOST_TEST_BYTES", "65536"}, {"ZELK_HOST_TEST_ADDRESS", "0x60000"}}}},
       HOST,
       "64-KiB high-address H2D and D2H"},
      {"initialized_remote_tile_d2h_works",
       {{"zelk-host-e2e",
         {{"ZELK_HOST_TEST_REMOTE_D2H", "1"}, {"ZELK_HOST_TEST_TILE", "1471"}, {"ZELK_HOST_TEST_BYTES", "8192"}}}},
       HOST,
       "remote-tile initialized D2H"},
      {"distinct_sources_can_write_disjoint_host_ranges",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILES", "1471,274"}, {"ZELK_HOST_TEST_BYTES", "64"}}}},
       HOST,
       "distinct multi-source D2H"},
      {"host_routes_cover_every_endpoint_field",
       {{"zelk-host-e2e", {{"ZELK_HOST_TEST_TILES", HOST_TILES_86}, {"ZELK_HOST_TEST_BYTES", "64"}}}},
       HOST,
       "host routes spanning every endpoint field"},
      {"randomized_multi_tile_host_round_trips_work",
       {{"zelk-host-e2e",
         {{"ZELK_HOST_TEST_TILES", "34,71,144,956,1104,1157,1243,1300"}, {"ZELK_HOST_TEST_BYTES", "4"}}},
        {"zelk-host-e2e",
         {{"ZELK_HOST_TEST_TILES", "11,19,108,451,536,647,846,958"}, {"ZELK_HOST_TEST_BYTES", "1024"}}},
        {"zelk-host-e2e",
         {{"ZELK_HOST_TEST_TILES", "19,82,416,602,829,893,1065,1187"}, {"ZELK_HOST_TEST_BYTES", "8192"}}}},
       HOST,
       "randomized host round trip seed=0x243f6a8885a308d3 bytes=4 tiles=34,71,144,956,1104,1157,1243,1300"},
      {"all_tile_reduction_works",
       {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "reduction"}}}},
       "launch reduction hardware test runner",
       "all-tile reduction graph"},
      {"sparse_compute_to_dense_exchange_works",
       {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "reduction-permutation"}}}},
       "launch compute-to-exchange hardware test runner",
       "sparse compute followed by an all-tile exchange"},
      {"all_tile_permutation_works",
       {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "permutation"}}}},
       "launch permutation hardware test runner",
       "all-tile permutation graph"},
      {"direct_multicast_works",
       {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "fanout"}}}},
       "launch direct multicast hardware test runner",
       "single-source multicast graph"},
      {"multicast_receiver_can_send_in_same_phase",
       {{"zelk-hardware-e2e", {{"ZELK_GRAPH_TEST", "multicast"}}}},
       "launch multicast hardware test runner",
       "multicast graph with a receiver that sends in the same phase"},
      // The first seed is the bytes "ZELK-STA" read as a big-endian number.
      {"randomized_static_d2d_graphs_work",
       {{"zelk-randomized-e2e", {{"ZELK_RANDOM_SEED", std::to_string(0x5a454c4b2d535441ULL)}}},
        {"zelk-randomized-e2e", {{"ZELK_RANDOM_SEED", "7640891576956012809"}}},
        {"zelk-randomized-e2e", {{"ZELK_RANDOM_SEED", "13503953896175478587"}}}},
       "launch randomized hardware test runner",
       "randomized exchange graph seed 0x5a454c4b2d535441"},
      {"blocked_gemm_with_cycle_profile_works",
       {{"zelk-gemm-e2e",
         {{"ZELK_GEMM_DIMENSION", "128"},
          {"ZELK_PROFILE_OUTPUT", std::string(PROFILE_PATH)},
          {"ZELK_GEMM_SRAM_CHECK_BLOCK", "1,1"}}}},
       "launch profiled blocked GEMM hardware test runner",
       "blocked GEMM with per-tile cycle profile"},
      {"flash_attention_matches_host_softmax_across_encoder_shapes",
       {{"zelk-attention-f16-e2e", {}}},
       "launch FlashAttention hardware test runner",
       "FP16 FlashAttention for encoder head dimensions and batch sizes"},
  };
}

}  // namespace

Settings ScenarioLaunch::settings_with_profile(std::string_view profile_path) const {
  // Works on a copy, since the table is shared by all callers and must keep its marker for the
  // next one.
  Settings resolved = settings;
  for (auto& [name, value] : resolved) {
    // Only a value equal to the whole marker is replaced. For the blocked GEMM launch,
    // ZELK_PROFILE_OUTPUT becomes profile_path while ZELK_GEMM_DIMENSION stays "128"; a marker
    // inside a longer value would be left alone.
    if (value == PROFILE_PATH) value = profile_path;
  }
  return resolved;
}

const std::vector<Scenario>& scenarios() {
  // Built on the first call, and later calls return the same object, so references into it stay
  // valid between calls. make_table copies string constants of this file, so the first call must
  // not come from a static initializer elsewhere that may run before they are constructed.
  static const std::vector<Scenario> table = make_table();
  return table;
}

const Scenario& scenario(std::string_view name) {
  for (const Scenario& candidate : scenarios()) {
    // The match is exact and the first one wins, so a second entry with the same name could not be
    // reached from here.
    if (candidate.name == name) return candidate;
  }
  // An unknown name throws instead of returning something empty, so a misspelled scenario cannot
  // pass unnoticed.
  throw std::out_of_range("no scenario " + std::string(name) + " in the table");
}

std::vector<std::string> scenarios_launching(std::string_view runner) {
  std::vector<std::string> names;
  for (const Scenario& candidate : scenarios()) {
    // any_of adds a scenario once however many of its launches match: "zelk-randomized-e2e" yields
    // one name although that scenario launches it three times. An unknown runner gives an empty
    // list, not an exception.
    if (std::any_of(candidate.launches.begin(), candidate.launches.end(),
                    [&](const ScenarioLaunch& launch) { return launch.runner == runner; })) {
      names.push_back(candidate.name);
    }
  }
  return names;
}

}  // namespace zelk_testing
