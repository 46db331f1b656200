/*
 * Reads the limit and seed for host write jitter. Without a limit there is no jitter, yet the seed
 * is parsed first, so a malformed seed is reported either way; a missing seed becomes 0.
 */
#include "zelk/emulator/host_write_jitter.h"

#include <limits>

namespace zelk_emulator {

std::expected<std::optional<HostWriteJitterSettings>, SettingError> read_host_write_jitter(
    const Environment& environment) {
  auto max_us = read_decimal(environment, HOST_WRITE_JITTER_MAX_US_VARIABLE, HOST_WRITE_JITTER_MAX_US_LIMIT);
  if (!max_us) return std::unexpected(max_us.error());
  auto seed = read_decimal(environment, HOST_WRITE_JITTER_SEED_VARIABLE, std::numeric_limits<std::uint64_t>::max());
  if (!seed) return std::unexpected(seed.error());
  if (!*max_us) return std::optional<HostWriteJitterSettings>{};
  return HostWriteJitterSettings{.max_us = static_cast<std::uint32_t>(**max_us), .seed = seed->value_or(0)};
}

}  // namespace zelk_emulator
