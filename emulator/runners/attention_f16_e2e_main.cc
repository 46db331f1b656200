// zelk-attention-f16-e2e: FP16 FlashAttention on the emulated card for several
// encoder shapes, checked against a double-precision host softmax. It takes no
// settings; shapes and tolerance: zelk/emulator/workloads/flash_attention.h.
#include "zelk/emulator/card.h"
#include "zelk/emulator/workloads/flash_attention.h"
#include "zelk/emulator/workloads/runner_main.h"

namespace {
struct NoSettings {};
}  // namespace

int main() {
  using namespace zelk_emulator;
  return run_runner<NoSettings>(
      RunnerName::AttentionF16, [](const Environment&) -> std::expected<NoSettings, SettingError> { return {}; },
      [](const NoSettings&, const RunnerContext& context) {
        Card card(CardOptions{.record_samples = false});  // writes no profile
        return run_flash_attention(card, ATTENTION_SHAPES, context.corrupt());
      });
}
