// hardware_e2e: hands the scenario registry and the command line to the harness.
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gemm_profile.h"
#include "registry.h"
#include "zelk/build_version.h"
#include "zelk/cards/card_lock.h"
#include "zelk/harness/harness.h"
#include "zelk/process/interrupts.h"
#include "zelk/runtime/card_lock_setting.h"
#include "zelk/runtime/runners.h"
#include "zelk/text/version_text.h"

namespace {

// Before anything else of the program runs: an interrupt that comes before
// the harness handles interrupts waits for it, so that the run still ends
// with its reports (every scenario not run) rather than with none, and a CI
// never reads an earlier run's JUnit file as this one's.
__attribute__((constructor)) void hold_interrupts_from_the_start() { zelk_process::hold_interrupts(); }

// What --health-check runs on each card: one scenario for each runner
// program, so that a card passes only when every runner works on it, and
// for each the one that runs it fastest or covers the most of the card (every
// host route, every tile of a reduction, the profiled GEMM).
constexpr std::string_view HEALTH_SCENARIOS[] = {
    "host_routes_cover_every_endpoint_field",
    "all_tile_reduction_works",
    "randomized_static_d2d_graphs_work",
    "blocked_gemm_with_cycle_profile_works",
    "flash_attention_matches_host_softmax_across_encoder_shapes",
};

std::string environment_help() {
  const std::string_view built_in = zelk_runtime::default_card_lock_path();
  const std::string_view state_dir = zelk_runtime::default_card_state_dir();
  return fmt::format(
      "Environment:\n"
      "  ZELK_CARD_LOCK_FILE  the lock file of card 0 (an absolute path), which every\n"
      "                       suite on this host locks while its runners use the\n"
      "                       card; card N's lies beside it, named with -cardN;\n"
      "                       empty: no claim shared with other processes\n"
      "                       (default: {})\n"
      "  ZELK_CARD_ID         without --cards, the card the runners use, which the\n"
      "                       suite claims (default 0)\n"
      "  ZELK_CARD_STATE_DIR  the folder of the cards' health records (an absolute\n"
      "                       path); empty: no card health kept\n"
      "                       (default: {})\n"
      "  ZELK_TEST_GEMM_BASELINE\n"
      "                       a GEMM profile of a good run: the GEMM scenario fails\n"
      "                       when a step kind's cycles grew by more than\n"
      "  ZELK_TEST_GEMM_MAX_INCREASE\n"
      "                       percent of the baseline's (default 1)\n"
      "\n"
      "Health scenarios (--health-check), one for each runner program:\n"
      "  {}\n",
      built_in.empty() ? "none" : built_in, state_dir.empty() ? "none" : state_dir,
      fmt::join(HEALTH_SCENARIOS, "\n  "));
}

// The suite's own variables that must be right before anything runs.
std::optional<std::string> check_suite_variables() {
  if (auto problem = zelk_runtime::check_card_lock_variable()) return problem;
  if (auto problem = zelk_runtime::check_card_id_variable()) return problem;
  if (auto problem = zelk_runtime::check_card_state_variable()) return problem;
  return zelk_runtime::check_gemm_baseline_variables();
}

// The card lock file, or with a card list every card's: no report may be
// written over one.
std::vector<zelk_harness::GuardedFile> lock_files(std::span<const std::uint32_t> cards) {
  const std::optional<std::string> lock_file = zelk_runtime::card_lock_path();
  if (!lock_file) return {};
  std::vector<zelk_harness::GuardedFile> files;
  if (cards.empty()) {
    files.push_back({.path = zelk_cards::card_lock_path_for(*lock_file, zelk_runtime::unlisted_card().value_or(0)),
                     .what = "the card lock file"});
  }
  for (const std::uint32_t card : cards) {
    files.push_back({.path = zelk_cards::card_lock_path_for(*lock_file, card),
                     .what = fmt::format("the lock file of card {}", card)});
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string help = environment_help();
  const std::string version = zelk_text::version_text("hardware_e2e", zelk_build::VERSION, zelk_build::revision());
  const std::optional<std::string> lock_file = zelk_runtime::card_lock_path();
  zelk_harness::HarnessProgram program{
      .help_epilogue = help,
      .version_text = version,
      .guarded_files = &lock_files,
      .version = zelk_build::VERSION,
      .report_properties = {{"runner_dir", std::string(zelk_runtime::runner_directory())},
                            {"card_lock_file", lock_file.value_or("")}},
      .check_environment = &check_suite_variables,
      .card_lock_path = lock_file,
      .unlisted_card = zelk_runtime::unlisted_card().value_or(0),
      .card_state_dir = zelk_runtime::card_state_dir(),
      .health_scenarios = {std::begin(HEALTH_SCENARIOS), std::end(HEALTH_SCENARIOS)},
  };
  return zelk_harness::run_harness(zelk_runtime::scenario_registry(), argc, argv, program);
}
