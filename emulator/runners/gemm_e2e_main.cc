// zelk-gemm-e2e: a blocked GEMM on the emulated card, checked against the
// host's, with a per-tile cycle profile written to ZELK_PROFILE_OUTPUT.
// Settings and defaults: zelk/emulator/workloads/blocked_gemm.h.
#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/blocked_gemm.h"
#include "zelk/emulator/workloads/runner_main.h"

// Passes the runner's injected fault on to the GEMM in the form run_blocked_gemm takes.
int main() {
  using namespace zelk_emulator;
  return run_runner<GemmSettings>(RunnerName::Gemm, read_gemm_settings,
                                  [](const GemmSettings& settings, const RunnerContext& context) {
                                    GemmFaults faults{.corrupt = context.corrupt()};
                                    // A fault holds one alternative at a time, so at most one of
                                    // the three checks below takes effect. With no fault set,
                                    // those fields keep the defaults of GemmFaults.
                                    if (context.fault) {
                                      faults.skip_profile = std::holds_alternative<NoProfileFault>(*context.fault);
                                      // get_if takes a pointer to the variant and returns null
                                      // when another alternative is held, which leaves the field
                                      // alone.
                                      if (const auto* without = std::get_if<ProfileWithoutFault>(&*context.fault)) {
                                        faults.profile_without = without->kind;
                                      }
                                      if (const auto* slow = std::get_if<SlowFault>(&*context.fault)) {
                                        faults.cycle_factor_thousandths = slow->factor_thousandths;
                                      }
                                    }
                                    // record_samples is left at its default here, unlike in the
                                    // runners that write no profile.
                                    Card card(CardOptions{.host_write_jitter = settings.jitter});
                                    return run_blocked_gemm(card, settings, faults);
                                  });
}
