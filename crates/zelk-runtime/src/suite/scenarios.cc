// The twenty hardware scenarios. Each takes the device lock first and keeps it
// to its end, launches its runner(s) and judges them; a failure throws.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "gemm_profile.h"
#include "registry.h"
#include "scenario.h"
#include "tile_lists.h"
#include "zelk/exchange/topology.h"
#include "zelk/runtime/device_lock.h"
#include "zelk/runtime/launch.h"
#include "zelk/runtime/runners.h"

namespace zelk_runtime {
namespace {

// A direct launch for the runners that host_test does not serve: no jitter forwarding.
void run_and_judge(std::string_view runner, const RunnerSettings& settings, std::string_view launch_message,
                   std::string_view label) {
  // Settings are applied in list order, and an empty list launches the runner with nothing added.
  // A caller that needs host write jitter must build its own command, as the GEMM scenario does.
  RunnerCommand command(runner_path(runner));
  for (const auto& [name, value] : settings) {
    command.set(name, value);
  }
  require_success(label, launch(command, launch_message));
}

// The graph scenarios share one runner program; ZELK_GRAPH_TEST selects the graph it runs, so
// `program` must be a name that runner knows.
void run_graph_program(std::string_view program, std::string_view launch_message, std::string_view label) {
  run_and_judge(GRAPH_RUNNER, {{"ZELK_GRAPH_TEST", std::string(program)}}, launch_message, label);
}

// The bytes of "ZELK-STA", most significant first.
constexpr std::uint64_t GRAPH_SEEDS[] = {0x5a454c4b2d535441ULL, 0x6a09e667f3bcc909ULL, 0xbb67ae8584caa73bULL};

// One round trip: the seed decides which tiles take part, and `bytes` goes to the runner as
// ZELK_HOST_TEST_BYTES.
struct RoundTripCase {
  std::uint64_t seed;
  std::uint32_t bytes;
};

// The first 192 bits of pi's fractional part.
constexpr RoundTripCase ROUND_TRIP_CASES[] = {
    {0x243f6a8885a308d3ULL, 4},
    {0x13198a2e03707344ULL, 1024},
    {0xa4093822299f31d0ULL, 8192},
};

}  // namespace

ZELK_SCENARIO(initialized_local_tile_d2h_works) {
  // The lock lasts as long as this variable. Without a name the guard would be a temporary, gone
  // at the end of the statement and before the runner starts.
  auto _device = device();
  require_success("initialized tile D2H", host_test({{"ZELK_HOST_TEST_D2H_ONLY", "1"}}));
}

ZELK_SCENARIO(local_h2d_and_d2h_round_trip_works) {
  auto _device = device();
  // No settings at all, so the runner works with its own defaults.
  require_success("local H2D and D2H", host_test({}));
}

ZELK_SCENARIO(initialized_d2d_relay_and_d2h_work) {
  auto _device = device();
  require_success("initialized D2D relay and D2H",
                  host_test({{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}}));
}

ZELK_SCENARIO(large_h2d_timed_relay_and_d2h_composition_works) {
  auto _device = device();
  require_success("large H2D, timed D2D relay, and D2H composition",
                  host_test({{"ZELK_HOST_TEST_EXCHANGE", "1"}, {"ZELK_HOST_TEST_BYTES", "2048"}}));
}

ZELK_SCENARIO(h2d_compute_d2d_compute_d2h_works) {
  auto _device = device();
  require_success("H2D, compute, D2D, compute, and D2H composition",
                  host_test({{"ZELK_HOST_TEST_COMPUTE_RELAY", "1"}, {"ZELK_HOST_TEST_BYTES", "4"}}));
}

ZELK_SCENARIO(compiler_segmented_allocation_executes_on_hardware) {
  auto _device = device();
  run_graph_program("compiler-segmented-add", "launch compiler allocation hardware test runner",
                    "compiler-generated add spanning segmented SRAM arenas");
}

ZELK_SCENARIO(remote_tile_h2d_and_d2h_work) {
  auto _device = device();
  require_success("remote-tile H2D and D2H",
                  host_test({{"ZELK_HOST_TEST_TILE", "1471"}, {"ZELK_HOST_TEST_BYTES", "8192"}}));
}

ZELK_SCENARIO(high_address_large_h2d_and_d2h_work) {
  auto _device = device();
  // 65536 bytes are the 64 KiB of the label, and 0x60000 is 384 KiB (393216). Change the label
  // together with the size.
  require_success("64-KiB high-address H2D and D2H", host_test({{"ZELK_HOST_TEST_TILE", "100"},
                                                                {"ZELK_HOST_TEST_BYTES", "65536"},
                                                                {"ZELK_HOST_TEST_ADDRESS", "0x60000"}}));
}

ZELK_SCENARIO(initialized_remote_tile_d2h_works) {
  auto _device = device();
  require_success("remote-tile initialized D2H", host_test({{"ZELK_HOST_TEST_REMOTE_D2H", "1"},
                                                            {"ZELK_HOST_TEST_TILE", "1471"},
                                                            {"ZELK_HOST_TEST_BYTES", "8192"}}));
}

ZELK_SCENARIO(distinct_sources_can_write_disjoint_host_ranges) {
  auto _device = device();
  // The tiles travel as one comma-separated value, and the list need not ascend: 1471 comes before
  // 274.
  require_success("distinct multi-source D2H",
                  host_test({{"ZELK_HOST_TEST_TILES", "1471,274"}, {"ZELK_HOST_TEST_BYTES", "64"}}));
}

// main.cc lists this name as a string in HEALTH_SCENARIOS, so a rename here has to be made there
// too.
ZELK_SCENARIO(host_routes_cover_every_endpoint_field) {
  auto _device = device();
  const zelk_exchange::Topology topology = zelk_exchange::Topology::t880();
  // The list is worked out from the topology instead of being written down, so it follows a change
  // in the endpoint layout.
  const std::string logical_tiles = host_route_logical_tiles(topology);
  require_success("host routes spanning every endpoint field",
                  host_test({{"ZELK_HOST_TEST_TILES", logical_tiles}, {"ZELK_HOST_TEST_BYTES", "64"}}));
}

ZELK_SCENARIO(randomized_multi_tile_host_round_trips_work) {
  auto _device = device();
  // The cases run in turn under one hold of the device lock. A failure throws, so the cases after
  // it are not run.
  for (const RoundTripCase& round_trip : ROUND_TRIP_CASES) {
    const std::string tile_list = join_tile_numbers(round_trip_tiles(round_trip.seed));
    // The label carries all that is needed to repeat a case, since the runner sees only the tile
    // list and the size, not the seed. The second case starts "randomized host round trip
    // seed=0x13198a2e03707344 bytes=1024 tiles=".
    const std::string label = fmt::format("randomized host round trip seed={:#x} bytes={} tiles={}", round_trip.seed,
                                          round_trip.bytes, tile_list);
    require_success(label, host_test({{"ZELK_HOST_TEST_TILES", tile_list},
                                      {"ZELK_HOST_TEST_BYTES", fmt::format("{}", round_trip.bytes)}}));
  }
}

// Also named in HEALTH_SCENARIOS in main.cc; keep the two names equal.
ZELK_SCENARIO(all_tile_reduction_works) {
  auto _device = device();
  run_graph_program("reduction", "launch reduction hardware test runner", "all-tile reduction graph");
}

ZELK_SCENARIO(sparse_compute_to_dense_exchange_works) {
  auto _device = device();
  run_graph_program("reduction-permutation", "launch compute-to-exchange hardware test runner",
                    "sparse compute followed by an all-tile exchange");
}

ZELK_SCENARIO(all_tile_permutation_works) {
  auto _device = device();
  run_graph_program("permutation", "launch permutation hardware test runner", "all-tile permutation graph");
}

ZELK_SCENARIO(direct_multicast_works) {
  auto _device = device();
  run_graph_program("fanout", "launch direct multicast hardware test runner", "single-source multicast graph");
}

ZELK_SCENARIO(multicast_receiver_can_send_in_same_phase) {
  auto _device = device();
  run_graph_program("multicast", "launch multicast hardware test runner",
                    "multicast graph with a receiver that sends in the same phase");
}

ZELK_SCENARIO(randomized_static_d2d_graphs_work) {
  auto _device = device();
  for (std::uint64_t seed : GRAPH_SEEDS) {
    // The runner gets the seed in decimal while the label shows it in hexadecimal. To repeat a
    // failed graph by hand, convert the label's value before setting ZELK_RANDOM_SEED.
    run_and_judge(RANDOMIZED_RUNNER, {{"ZELK_RANDOM_SEED", fmt::format("{}", seed)}},
                  "launch randomized hardware test runner", fmt::format("randomized exchange graph seed {:#x}", seed));
  }
}

ZELK_SCENARIO(blocked_gemm_with_cycle_profile_works) {
  auto _device = device();
  const char* const tmpdir = std::getenv("TMPDIR");
  // The pid is the suite's, not the runner's, so the path is known before the launch and can be
  // handed to the runner.
  const std::string profile_path = gemm_profile_path(tmpdir, getpid(), _device.listed_card());
  // The folder check comes before the removal: unlink in a folder that does not exist gives
  // ENOENT, which remove_stale_profile accepts, and the bad TMPDIR would show up only as a runner
  // failure.
  check_profile_folder(profile_path, tmpdir);
  remove_stale_profile(profile_path);
  RunnerCommand command(runner_path(GEMM_RUNNER));
  command.set("ZELK_GEMM_DIMENSION", "128");
  command.set("ZELK_PROFILE_OUTPUT", profile_path);
  command.set("ZELK_GEMM_SRAM_CHECK_BLOCK", "1,1");
  // The command is built here and not by run_and_judge, which forwards no jitter and leaves no
  // place to take the launch time.
  configure_host_write_jitter(command);
  // Take the time after the old file is gone and before the launch. Taken after the launch, it
  // could be later than the profile's own time stamp, and a good profile would be refused.
  const timespec launched_at = profile_clock_now();
  // The runner's result is judged before its profile, so a runner that failed is reported as such
  // and not as a missing or broken profile.
  require_success("blocked GEMM with per-tile cycle profile",
                  launch(command, "launch profiled blocked GEMM hardware test runner"));
  check_and_remove_profile(profile_path, launched_at);
}

ZELK_SCENARIO(flash_attention_matches_host_softmax_across_encoder_shapes) {
  auto _device = device();
  // The empty settings leave the choice of shapes to the runner, so one launch covers them all.
  run_and_judge(ATTENTION_RUNNER, {}, "launch FlashAttention hardware test runner",
                "FP16 FlashAttention for encoder head dimensions and batch sizes");
}

namespace {

// A scenario reaches the harness only through this table, so a new one needs an entry here as well
// as its definition. Entries go in byte order, where digits come before letters:
// h2d_compute_d2d_compute_d2h_works stands before high_address_large_h2d_and_d2h_work because '2'
// is less than 'i'. A misplaced or repeated name stops the build at the assertion below.
constexpr std::array REGISTRY = {
    ZELK_REGISTRY_ENTRY(all_tile_permutation_works),
    ZELK_REGISTRY_ENTRY(all_tile_reduction_works),
    ZELK_REGISTRY_ENTRY(blocked_gemm_with_cycle_profile_works),
    ZELK_REGISTRY_ENTRY(compiler_segmented_allocation_executes_on_hardware),
    ZELK_REGISTRY_ENTRY(direct_multicast_works),
    ZELK_REGISTRY_ENTRY(distinct_sources_can_write_disjoint_host_ranges),
    ZELK_REGISTRY_ENTRY(flash_attention_matches_host_softmax_across_encoder_shapes),
    ZELK_REGISTRY_ENTRY(h2d_compute_d2d_compute_d2h_works),
    ZELK_REGISTRY_ENTRY(high_address_large_h2d_and_d2h_work),
    ZELK_REGISTRY_ENTRY(host_routes_cover_every_endpoint_field),
    ZELK_REGISTRY_ENTRY(initialized_d2d_relay_and_d2h_work),
    ZELK_REGISTRY_ENTRY(initialized_local_tile_d2h_works),
    ZELK_REGISTRY_ENTRY(initialized_remote_tile_d2h_works),
    ZELK_REGISTRY_ENTRY(large_h2d_timed_relay_and_d2h_composition_works),
    ZELK_REGISTRY_ENTRY(local_h2d_and_d2h_round_trip_works),
    ZELK_REGISTRY_ENTRY(multicast_receiver_can_send_in_same_phase),
    ZELK_REGISTRY_ENTRY(randomized_multi_tile_host_round_trips_work),
    ZELK_REGISTRY_ENTRY(randomized_static_d2d_graphs_work),
    ZELK_REGISTRY_ENTRY(remote_tile_h2d_and_d2h_work),
    ZELK_REGISTRY_ENTRY(sparse_compute_to_dense_exchange_works),
};

// Ascending byte order also proves the names unique.
static_assert(std::ranges::adjacent_find(REGISTRY, [](const auto& a, const auto& b) { return a.name >= b.name; }) ==
              REGISTRY.end());

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole
// process and callers need not copy it.
std::span<const zelk_harness::ScenarioEntry> scenario_registry() { return REGISTRY; }

}  // namespace zelk_runtime
