// The seven checks that the profiled GEMM scenario applies to the profile its
// runner wrote, shared by the suite and the zelk-profile tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

// Runs the checks in order and returns the message of the first one that fails
// (multi-line, exactly as the suite reports it), or nothing when all hold:
//   1. tiles has one entry per tile of the card (zelk_exchange::T880_TILE_COUNT) ("assertion `left == right` failed
//   ...")
//   2. clock_hz > 0
//   3. every tile has at least one sample
//   4-7. some sample somewhere is of kind Exchange, Compute, Synchronization, Idle
// A sample counts for its kind whatever its cycles (a wrapped one too).
std::optional<std::string> first_failed_gemm_profile_check(const ProfileReport& profile);

// The same checks on a profile as it is read, keeping a few counters: the
// tile count, the clock, whether a tile had no sample, the kinds seen.
class GemmProfileCheckSink final : public ProfileSink {
 public:
  void start(const ProfileStart& profile) override;
  void start_tile(std::size_t index, std::size_t sample_count) override;
  void sample(const SampleView& sample) override;

  // Once the read has finished: first_failed_gemm_profile_check's answer.
  std::optional<std::string> first_failed() const;

 private:
  std::size_t tiles_ = 0;
  std::uint64_t clock_hz_ = 0;
  bool tile_without_samples_ = false;
  unsigned kinds_seen_ = 0;  // bit k: a sample of ProfileStepKind k
};

}  // namespace zelk_package
