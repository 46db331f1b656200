/*
 * Provides the number drawn for a flaky fault, from a seed that is either read from the
 * environment or made from the clock and process id. The generator is built anew for each draw, so
 * the same seed gives the same number.
 */
#include "zelk/emulator/flaky_draw.h"

#include <unistd.h>

#include <ctime>
#include <limits>

#include "zelk/emulator/fault_plan.h"
#include "zelk/text/wyrand.h"

namespace zelk_emulator {

std::expected<std::optional<std::uint64_t>, SettingError> read_fault_seed(const Environment& environment) {
  return read_decimal(environment, FAULT_SEED_VARIABLE, std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t seed_from_clock() {
  // Starts at zero, so if the clock cannot be read the seed still depends on the process id.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto nanoseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
  // The golden-ratio multiplier spreads neighbouring process ids over all 64 bits.
  return nanoseconds ^ (static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL);
}

std::uint32_t flaky_draw(std::uint64_t seed) { return zelk_text::Wyrand(seed).below(FLAKY_ALWAYS); }

}  // namespace zelk_emulator
