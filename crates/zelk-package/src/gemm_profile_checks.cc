#include "zelk/package/gemm_profile_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "zelk/exchange/topology.h"

namespace zelk_package {
namespace {

// The suite reports these texts verbatim; their line breaks and indentation are
// part of them.
constexpr std::string_view CLOCK_MESSAGE = "assertion failed: profile.clock_hz > 0";
constexpr std::string_view SAMPLES_MESSAGE =
    "assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())";
constexpr std::string_view EXCHANGE_MESSAGE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind == zelk_package::ProfileStepKind::Exchange)\n"
    "        })";
constexpr std::string_view COMPUTE_MESSAGE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind == zelk_package::ProfileStepKind::Compute)\n"
    "        })";
constexpr std::string_view SYNCHRONIZATION_MESSAGE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind ==\n"
    "                        zelk_package::ProfileStepKind::Synchronization)\n"
    "        })";
constexpr std::string_view IDLE_MESSAGE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind == zelk_package::ProfileStepKind::Idle)\n"
    "        })";

constexpr std::array<std::pair<ProfileStepKind, std::string_view>, 4> KIND_CHECKS = {{
    {ProfileStepKind::Exchange, EXCHANGE_MESSAGE},
    {ProfileStepKind::Compute, COMPUTE_MESSAGE},
    {ProfileStepKind::Synchronization, SYNCHRONIZATION_MESSAGE},
    {ProfileStepKind::Idle, IDLE_MESSAGE},
}};

bool has_sample_of_kind(const ProfileReport& profile, ProfileStepKind kind) {
  return std::ranges::any_of(profile.tiles, [kind](const TileProfile& tile) {
    return std::ranges::any_of(tile.samples, [kind](const CycleSample& sample) { return sample.step.kind == kind; });
  });
}

}  // namespace

std::optional<std::string> first_failed_gemm_profile_check(const ProfileReport& profile) {
  if (profile.tiles.size() != zelk_exchange::T880_TILE_COUNT) {
    return fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", profile.tiles.size(),
                       zelk_exchange::T880_TILE_COUNT);
  }
  if (profile.clock_hz == 0) {
    return std::string(CLOCK_MESSAGE);
  }
  if (!std::ranges::all_of(profile.tiles, [](const TileProfile& tile) { return !tile.samples.empty(); })) {
    return std::string(SAMPLES_MESSAGE);
  }
  for (const auto& [kind, message] : KIND_CHECKS) {
    if (!has_sample_of_kind(profile, kind)) {
      return std::string(message);
    }
  }
  return std::nullopt;
}

}  // namespace zelk_package
