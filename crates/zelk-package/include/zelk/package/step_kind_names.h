// The names of the step kinds, as every view of a profile prints them.
#pragma once

#include <array>
#include <string_view>

#include "zelk/package/profile_report.h"

namespace zelk_package {

// Every ProfileStepKind, in wire order (its value is its index).
inline constexpr std::array<ProfileStepKind, 4> PROFILE_STEP_KINDS = {
    ProfileStepKind::Exchange, ProfileStepKind::Compute, ProfileStepKind::Synchronization, ProfileStepKind::Idle};

// "exchange", "compute", "synchronization" or "idle"; empty for a value outside
// the enumeration, which only a hand-built report can hold.
constexpr std::string_view step_kind_name(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange: return "exchange";
    case ProfileStepKind::Compute: return "compute";
    case ProfileStepKind::Synchronization: return "synchronization";
    case ProfileStepKind::Idle: return "idle";
  }
  return {};
}

}  // namespace zelk_package
