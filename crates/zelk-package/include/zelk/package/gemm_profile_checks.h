// The seven checks that the profiled GEMM scenario applies to the profile its
// runner wrote, shared by the suite and the zelk-profile tool.
#pragma once

#include <optional>
#include <string>

#include "zelk/package/profile_report.h"

namespace zelk_package {

// Runs the checks in order and returns the message of the first one that fails
// (multi-line, exactly as the suite reports it), or nothing when all hold:
//   1. tiles has one entry per tile of the card (zelk_exchange::T880_TILE_COUNT) ("assertion `left == right` failed
//   ...")
//   2. clock_hz > 0
//   3. every tile has at least one sample
//   4-7. some sample somewhere is of kind Exchange, Compute, Synchronization, Idle
std::optional<std::string> first_failed_gemm_profile_check(const ProfileReport& profile);

}  // namespace zelk_package
