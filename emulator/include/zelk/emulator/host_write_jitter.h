// Host-write jitter: a seeded random delay before each host-to-device packet.
//
// Real host links deliver packets late and unevenly; a runner that only works
// when writes land instantly is broken. With jitter on, every packet of a host
// write waits a uniformly drawn 0..max_us microseconds first. The same seed
// gives the same delays, so a failing run can be repeated exactly.
//
// Runners that write from the host read the two variables:
//   ZELK_HOST_WRITE_JITTER_MAX_US  decimal 0..1000000; unset: no jitter
//   ZELK_HOST_WRITE_JITTER_SEED    decimal u64; unset: 0
// Either one, when set, must be well formed (an empty value is malformed),
// even if the other is absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zelk/emulator/settings.h"
#include "zelk/text/wyrand.h"

namespace zelk_emulator {

inline constexpr const char* HOST_WRITE_JITTER_MAX_US_VARIABLE = "ZELK_HOST_WRITE_JITTER_MAX_US";
inline constexpr const char* HOST_WRITE_JITTER_SEED_VARIABLE = "ZELK_HOST_WRITE_JITTER_SEED";

// Largest accepted max_us: one second per packet is already far beyond any
// plausible link and keeps a mistyped value from stalling a run for hours.
inline constexpr std::uint32_t HOST_WRITE_JITTER_MAX_US_LIMIT = 1'000'000;

struct HostWriteJitterSettings {
  std::uint32_t max_us = 0;
  std::uint64_t seed = 0;
};

class HostWriteJitter {
 public:
  explicit HostWriteJitter(HostWriteJitterSettings settings) : max_us_(settings.max_us), rng_(settings.seed) {}

  // The delay before the next packet, in microseconds.
  std::uint32_t next_delay_us() { return max_us_ == 0 ? 0 : rng_.below(max_us_ + 1); }

 private:
  std::uint32_t max_us_;
  zelk_text::Wyrand rng_;
};

// The jitter the environment asks for, or nothing when MAX_US is unset.
std::expected<std::optional<HostWriteJitterSettings>, SettingError> read_host_write_jitter(
    const Environment& environment);

}  // namespace zelk_emulator
