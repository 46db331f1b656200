/*
 * Tallies a profile into totals as its samples stream past, without keeping them. start() records
 * the clock and the tile count, then each sample() adds to the overall count and to its kind's
 * totals. summarize() replays a report through the same sink, so a streamed profile and a report
 * are counted by the same code.
 */
#include "zelk/package/profile_summary.h"

#include <fmt/format.h>

#include "zelk/package/sample_cycles.h"
#include "zelk/package/step_kind_names.h"

namespace zelk_package {

void SummarySink::start(const ProfileStart& profile) {
  summary_.clock_hz = profile.clock_hz;
  summary_.tiles = profile.tiles.size();
}

void SummarySink::sample(const SampleView& sample) {
  // Counted before the kind is checked, so this can exceed the sum of the counts in by_kind.
  ++summary_.samples;
  const auto kind = static_cast<std::size_t>(sample.step.kind);
  // The reader admits only the four kinds; a hand-built report may hold others.
  if (kind >= summary_.by_kind.size()) return;
  StepKindTotals& totals = summary_.by_kind[kind];
  ++totals.samples;
  totals.cycles += sample_cycles(sample.start_cycle, sample.end_cycle);
  if (sample_wrapped(sample.start_cycle, sample.end_cycle)) {
    ++totals.wrapped;
  }
}

ProfileSummary summarize(const ProfileReport& profile) {
  SummarySink sink;
  replay_report(profile, sink);
  return sink.summary();
}

std::string format_summary(const ProfileSummary& summary) {
  std::string out =
      fmt::format("clock: {} Hz\ntiles: {}\nsamples: {}\n", summary.clock_hz, summary.tiles, summary.samples);
  for (const ProfileStepKind kind : PROFILE_STEP_KINDS) {
    const StepKindTotals& totals = summary.by_kind[static_cast<std::size_t>(kind)];
    out += fmt::format("{}: {} samples, {} cycles ({} wrapped)\n", step_kind_name(kind), totals.samples, totals.cycles,
                       totals.wrapped);
  }
  return out;
}

}  // namespace zelk_package
