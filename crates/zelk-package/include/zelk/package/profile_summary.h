// What `zelk-profile summary` prints about a profile, and the per-kind totals
// that the cycle budget compares.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"
#include "zelk/package/step_kind_names.h"

namespace zelk_package {

struct StepKindTotals {
  std::uint64_t samples = 0;
  // Sum of the samples' cycles (sample_cycles.h: a sample whose end is below
  // its start counts one wrap of the 32-bit counter, and is also counted in
  // `wrapped`).
  std::uint64_t cycles = 0;
  std::uint64_t wrapped = 0;
};

struct ProfileSummary {
  std::uint64_t clock_hz = 0;
  std::uint64_t tiles = 0;
  std::uint64_t samples = 0;
  std::array<StepKindTotals, PROFILE_STEP_KINDS.size()> by_kind{};  // indexed by ProfileStepKind
};

// Adds up the profile it is handed, keeping nothing else.
class SummarySink final : public ProfileSink {
 public:
  void start(const ProfileStart& profile) override;
  void sample(const SampleView& sample) override;

  const ProfileSummary& summary() const { return summary_; }

 private:
  ProfileSummary summary_;
};

// The same sums for a report already read.
ProfileSummary summarize(const ProfileReport& profile);

// clock: 1330000000 Hz
// tiles: 1472
// samples: 5888
// exchange: 1472 samples, 14720 cycles (0 wrapped)
// compute: ...      synchronization: ...      idle: ...
std::string format_summary(const ProfileSummary& summary);

}  // namespace zelk_package
