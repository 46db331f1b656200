/*
 * Checks a profile against a fixed list of conditions and gives the text of the first one that
 * fails. The sink only gathers facts while a walk feeds it: the tile count and clock at the start,
 * whether a tile had no samples, and a bit for each step kind seen. first_failed() judges them
 * afterwards, so it means something only once the walk is complete. A finished report goes through
 * the same sink by way of replay_report().
 */
#include "zelk/package/gemm_profile_checks.h"

#include <fmt/format.h>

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

// The order decides which text is reported when several kinds are missing: Exchange first, Idle
// last.
constexpr std::array<std::pair<ProfileStepKind, std::string_view>, 4> KIND_CHECKS = {{
    {ProfileStepKind::Exchange, EXCHANGE_MESSAGE},
    {ProfileStepKind::Compute, COMPUTE_MESSAGE},
    {ProfileStepKind::Synchronization, SYNCHRONIZATION_MESSAGE},
    {ProfileStepKind::Idle, IDLE_MESSAGE},
}};

}  // namespace

// Sets only these two facts. What an earlier walk left in the flags stays, so each profile needs
// its own sink.
void GemmProfileCheckSink::start(const ProfileStart& profile) {
  tiles_ = profile.tiles.size();
  clock_hz_ = profile.clock_hz;
}

void GemmProfileCheckSink::start_tile(std::size_t, std::size_t sample_count) {
  // Sticky: once one tile had no samples, later tiles cannot clear it.
  tile_without_samples_ = tile_without_samples_ || sample_count == 0;
}

void GemmProfileCheckSink::sample(const SampleView& sample) {
  const auto kind = static_cast<unsigned>(sample.step.kind);
  // The reader admits only the four kinds; a hand-built report may hold others.
  if (kind < KIND_CHECKS.size()) kinds_seen_ |= 1u << kind;
}

// The conditions are tested in a fixed order and the first failure wins: a profile with a wrong
// tile count and a zero clock reports only the tile count.
std::optional<std::string> GemmProfileCheckSink::first_failed() const {
  if (tiles_ != zelk_exchange::T880_TILE_COUNT) {
    return fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", tiles_,
                       zelk_exchange::T880_TILE_COUNT);
  }
  if (clock_hz_ == 0) {
    return std::string(CLOCK_MESSAGE);
  }
  if (tile_without_samples_) {
    return std::string(SAMPLES_MESSAGE);
  }
  for (const auto& [kind, message] : KIND_CHECKS) {
    // A kind need not occur in every tile; one sample anywhere in the profile is enough.
    if ((kinds_seen_ & (1u << static_cast<unsigned>(kind))) == 0) {
      return std::string(message);
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_failed_gemm_profile_check(const ProfileReport& profile) {
  GemmProfileCheckSink checks;
  replay_report(profile, checks);
  return checks.first_failed();
}

}  // namespace zelk_package
