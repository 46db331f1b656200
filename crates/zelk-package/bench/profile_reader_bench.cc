// ProfileReport::read on a GEMM-sized profile (1472 tiles x 2000 samples,
// about 518 MB) against a floor: the same message mapped from the file and
// traversed with every field touched and nothing copied.
//
//   build/release/crates/zelk-package/zelk_package_bench [--benchmark_filter=REGEX]
//
// After the timings it prints the read/floor time ratio of each read that ran
// together with the floor. Whole processes, peak memory included, are timed by
// bench/read-vs-floor.sh.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "profile_bench_data.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_report.h"

namespace {

using namespace zelk_package;

std::filesystem::path profile_path;
std::size_t profile_bytes = 0;

// A file stream that does not tell its size, so the reader takes it as it takes a pipe.
class SizeUnknown final : public InputStream {
 public:
  explicit SizeUnknown(std::unique_ptr<InputStream> inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
    return inner_->read_some(buffer);
  }

 private:
  std::unique_ptr<InputStream> inner_;
};

ProfileReport read_profile_file(bool size_known) {
  auto stream = open_profile_file(profile_path);
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().diagnostic().c_str());
    std::exit(1);
  }
  auto input = size_known ? std::move(*stream) : std::make_unique<SizeUnknown>(std::move(*stream));
  auto report = ProfileReport::read(std::move(input));
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().diagnostic().c_str());
    std::exit(1);
  }
  return std::move(*report);
}

void BM_FloorMappedTraversal(benchmark::State& state) {
  for (auto _ : state) {
    const auto sum = bench::traverse_mapped(profile_path);
    if (!sum) {
      state.SkipWithError(sum.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(*sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile_bytes));
}

void read_benchmark(benchmark::State& state, bool size_known) {
  for (auto _ : state) {
    auto report = read_profile_file(size_known);
    benchmark::DoNotOptimize(report.tiles.data());
    // Releasing the report is the caller's business, not the read's.
    state.PauseTiming();
    report = ProfileReport{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile_bytes));
}

void BM_ReadRegularFile(benchmark::State& state) { read_benchmark(state, true); }
void BM_ReadOfUnknownSize(benchmark::State& state) { read_benchmark(state, false); }

BENCHMARK(BM_FloorMappedTraversal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadRegularFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadOfUnknownSize)->Unit(benchmark::kMillisecond)->Iterations(5);

// Remembers each benchmark's mean real time, for the ratios at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nothing for a benchmark that the filter left out.
  std::optional<double> time_of(const std::string& name) const {
    const auto found = seconds_.find(name);
    return found == seconds_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  profile_path = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                 fmt::format("zelk-profile-bench-{}.capnp", ::getpid());
  if (const auto written = bench::write_test_profile(profile_path); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  profile_bytes = std::filesystem::file_size(profile_path);
  std::printf("profile: %u tiles x %u samples, %.1f MB\n", bench::TEST_PROFILE_TILES,
              bench::TEST_PROFILE_SAMPLES_PER_TILE, static_cast<double>(profile_bytes) / 1e6);

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto floor = reporter.time_of("BM_FloorMappedTraversal/iterations:5");
  for (const std::string read : {"BM_ReadRegularFile/iterations:5", "BM_ReadOfUnknownSize/iterations:5"}) {
    const auto time = reporter.time_of(read);
    if (floor && time) {
      std::printf("%s / floor: %.2fx (goal for a regular file: at most 3x)\n", read.c_str(), *time / *floor);
    }
  }
  std::filesystem::remove(profile_path);
  benchmark::Shutdown();
  return 0;
}
