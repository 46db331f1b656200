/*
 * Adds up a whole profile held in memory into totals per step kind, and prints such totals as
 * lines of text. The two functions share the kind's number as the index into by_kind.
 */
#include "summary.h"

#include <fmt/format.h>

#include <string_view>

namespace zelk_package {
namespace {

// Indexed by the value of ProfileStepKind, so the names must stay in the enum's order.
constexpr std::array<std::string_view, 4> KIND_NAMES = {"exchange", "compute", "synchronization", "idle"};

}  // namespace

ProfileSummary summarize(const ProfileReport& profile) {
  ProfileSummary summary;
  summary.clock_hz = profile.clock_hz;
  summary.tiles = profile.tiles.size();
  for (const TileProfile& tile : profile.tiles) {
    summary.samples += tile.samples.size();
    for (const CycleSample& sample : tile.samples) {
      StepKindTotals& totals = summary.by_kind[static_cast<std::size_t>(sample.step.kind)];
      ++totals.samples;
      // Unsigned 32-bit subtraction is exactly the wrapped difference.
      totals.cycles += static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
      // An end below its start means the 32-bit counter wrapped: from 4294967290 to 10 is 16
      // cycles. A second wrap within one sample could not be seen.
      if (sample.end_cycle < sample.start_cycle) {
        ++totals.wrapped;
      }
    }
  }
  return summary;
}

std::string format_summary(const ProfileSummary& summary) {
  std::string out =
      fmt::format("clock: {} Hz\ntiles: {}\nsamples: {}\n", summary.clock_hz, summary.tiles, summary.samples);
  for (std::size_t kind = 0; kind < KIND_NAMES.size(); ++kind) {
    const StepKindTotals& totals = summary.by_kind[kind];
    out += fmt::format("{}: {} samples, {} cycles ({} wrapped)\n", KIND_NAMES[kind], totals.samples, totals.cycles,
                       totals.wrapped);
  }
  return out;
}

}  // namespace zelk_package
