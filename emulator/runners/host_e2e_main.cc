// zelk-host-e2e: transfers between the host and the emulated card's tiles.
// Settings and defaults: zelk/emulator/workloads/host_test.h and emulator/README.md.
#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/host_test.h"
#include "zelk/emulator/workloads/runner_main.h"

int main() {
  using namespace zelk_emulator;
  return run_runner<HostTestSettings>(
      RunnerName::HostExchange, read_host_test_settings,
      [](const HostTestSettings& settings, const RunnerContext& context) {
        // Writes no profile, so keeps no samples.
        Card card(CardOptions{.host_write_jitter = settings.jitter, .record_samples = false});
        return run_host_test(card, settings, context.corrupt());
      });
}
