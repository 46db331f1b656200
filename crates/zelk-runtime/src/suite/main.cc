// hardware_e2e: hands the scenario registry and the command line to the harness.
#include <string>

#include <fmt/format.h>

#include "registry.h"
#include "zelk/build_version.h"
#include "zelk/harness/harness.h"
#include "zelk/runtime/card_lock.h"
#include "zelk/text/version_text.h"

namespace {

std::string environment_help() {
  const std::string_view built_in = zelk_runtime::default_card_lock_path();
  return fmt::format(
      "Environment:\n"
      "  ZELK_CARD_LOCK_FILE  the card's lock file, which every suite on this host\n"
      "                       locks while its runners use the card; empty: no lock\n"
      "                       shared with other processes (default: {})\n",
      built_in.empty() ? "none" : built_in);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string help = environment_help();
  const std::string version = zelk_text::version_text("hardware_e2e", zelk_build::VERSION, zelk_build::revision());
  return zelk_harness::run_harness(zelk_runtime::scenario_registry(), argc, argv, help, version);
}
