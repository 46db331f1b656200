// ProfileReport::read on a GEMM-sized profile (1472 tiles x 2000 samples,
// about 490 MB) against a floor: the same message mapped from the file and
// traversed with every field touched and nothing copied.
//
//   build/release/crates/zelk-package/zelk_package_bench
//
// After the timings it prints the read/floor time ratios and, measured in a
// fresh child process each (VmHWM), the peak memory of a floor traversal and of
// each read path, as multiples of the file size. Two modes serve profiling:
//   zelk_package_bench --write-profile PATH        writes the synthetic profile
//   zelk_package_bench --peak-rss-of=MODE PATH     one floor traversal or read
//     (MODE: floor, read-regular-file, read-through-reads), prints VmHWM in KiB
#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "profile.capnp.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/reader_options.h"

extern char** environ;

namespace {

using namespace zelk_package;

constexpr unsigned TILES = 1472;
constexpr unsigned SAMPLES_PER_TILE = 2000;

std::filesystem::path profile_path;
std::size_t profile_bytes = 0;

// Short texts like the runner's: operation and kernel names, two metadata entries.
void write_synthetic_profile(const std::filesystem::path& path) {
  static constexpr const char* OPERATIONS[] = {"exchange.send", "gemm.block.mul", "sync.barrier", "idle.wait"};
  static constexpr const char* KERNELS[] = {"exchange_f32", "gemm_block_f32", "barrier_all", "none"};
  // One first segment big enough for everything: a single-segment message, as
  // a runner that sizes its builder would write.
  capnp::MallocMessageBuilder builder(size_t{64} << 20, capnp::AllocationStrategy::GROW_HEURISTICALLY);
  auto root = builder.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(1);
  root.setClockHz(1'330'000'000);
  auto tiles = root.initTiles(TILES);
  for (unsigned t = 0; t < TILES; ++t) {
    tiles[t].setPhysicalTile(t);
    auto samples = tiles[t].initSamples(SAMPLES_PER_TILE);
    for (unsigned s = 0; s < SAMPLES_PER_TILE; ++s) {
      const unsigned kind = (t + s) % 4;
      samples[s].setStartCycle(s * 100);
      samples[s].setEndCycle(s * 100 + 60);
      auto step = samples[s].initStep();
      step.setLocalIndex(s);
      step.setPhase(s / 10);
      step.setEpoch(s / 100);
      step.setOperation(OPERATIONS[kind]);
      step.setKind(static_cast<profile_capnp::StepKind>(kind));
      step.setKernel(KERNELS[kind]);
      auto metadata = step.initMetadata(2);
      metadata[0].setName("block");
      metadata[0].setValue(fmt::format("{},{}", t % 23, s % 64));
      metadata[1].setName("position");
      metadata[1].setValue(fmt::format("r{}c{}", t / 64, t % 64));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  capnp::writeMessageToFd(fd, builder);
  ::close(fd);
}

// The floor: map, frame, traverse; nothing is copied or allocated per field.
std::uint64_t traverse_mapped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  std::uint64_t sum = 0;
  {
    capnp::FlatArrayMessageReader message(
        kj::arrayPtr(static_cast<const capnp::word*>(mapping), size / sizeof(capnp::word)), capnp_reader_options());
    const auto root = message.getRoot<profile_capnp::Profile>();
    sum += root.getSchemaVersion() + root.getClockHz();
    for (const auto tile : root.getTiles()) {
      sum += tile.getPhysicalTile();
      for (const auto sample : tile.getSamples()) {
        const auto step = sample.getStep();
        sum += step.getLocalIndex() + step.getPhase() + step.getEpoch();
        sum += step.getOperation().size() + static_cast<std::uint16_t>(step.getKind()) + step.getKernel().size();
        for (const auto entry : step.getMetadata()) {
          sum += entry.getName().size() + entry.getValue().size();
        }
        sum += sample.getStartCycle() + sample.getEndCycle();
      }
    }
  }
  ::munmap(mapping, size);
  return sum;
}

// A file stream that hides its view, so the reader takes the path that pipes take.
class ReadsOnly final : public InputStream {
 public:
  explicit ReadsOnly(std::unique_ptr<InputStream> inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
    return inner_->read_some(buffer);
  }

 private:
  std::unique_ptr<InputStream> inner_;
};

ProfileReport read_profile_file(bool zero_copy) {
  auto stream = open_profile_file(profile_path);
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().diagnostic().c_str());
    std::exit(1);
  }
  auto input = zero_copy ? std::move(*stream) : std::make_unique<ReadsOnly>(std::move(*stream));
  auto report = ProfileReport::read(std::move(input));
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().diagnostic().c_str());
    std::exit(1);
  }
  return std::move(*report);
}

void BM_FloorMappedTraversal(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(traverse_mapped(profile_path));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile_bytes));
}

void BM_ReadRegularFile(benchmark::State& state) {
  for (auto _ : state) {
    auto report = read_profile_file(true);
    benchmark::DoNotOptimize(report.tiles.data());
    // Releasing the report is the caller's business, not the read's.
    state.PauseTiming();
    report = ProfileReport{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile_bytes));
}

void BM_ReadThroughReads(benchmark::State& state) {
  for (auto _ : state) {
    auto report = read_profile_file(false);
    benchmark::DoNotOptimize(report.tiles.data());
    // Releasing the report is the caller's business, not the read's.
    state.PauseTiming();
    report = ProfileReport{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile_bytes));
}

BENCHMARK(BM_FloorMappedTraversal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadRegularFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadThroughReads)->Unit(benchmark::kMillisecond)->Iterations(5);

// Remembers each benchmark's mean real time, for the ratios at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time_of(const std::string& name) const { return seconds_.at(name); }

 private:
  std::map<std::string, double> seconds_;
};

// The peak resident memory of this process so far, in KiB. VmHWM belongs to the
// current address space, which exec() starts afresh; ru_maxrss would carry the
// spawning process's peak over into the child.
long peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  char line[256];
  long kib = -1;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
      break;
    }
  }
  if (status != nullptr) std::fclose(status);
  return kib;
}

// Peak resident memory, in KiB, of one operation run in a fresh copy of this program.
long peak_rss_of(const std::string& mode) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "--peak-rss-of=" + mode, profile_path.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return -1;
  }
  char text[64] = {};
  const ssize_t got = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0) {
    return -1;
  }
  return std::atol(text);
}

int run_one_for_peak_rss(const std::string& mode, const char* path) {
  profile_path = path;
  if (mode == "floor") {
    benchmark::DoNotOptimize(traverse_mapped(profile_path));
    std::printf("%ld\n", peak_rss_kib());
    return 0;
  }
  auto report = read_profile_file(mode == "read-regular-file");
  std::printf("%ld\n", peak_rss_kib());  // while the report is still alive
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-profile") {
    write_synthetic_profile(argv[2]);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]).starts_with("--peak-rss-of=")) {
    return run_one_for_peak_rss(std::string(argv[1] + std::strlen("--peak-rss-of=")), argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  profile_path = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                 fmt::format("zelk-profile-bench-{}.capnp", ::getpid());
  write_synthetic_profile(profile_path);
  profile_bytes = std::filesystem::file_size(profile_path);
  std::printf("profile: %u tiles x %u samples, %.1f MB\n", TILES, SAMPLES_PER_TILE, profile_bytes / 1e6);

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string floor = "BM_FloorMappedTraversal/iterations:5";
  for (const std::string read : {"BM_ReadRegularFile/iterations:5", "BM_ReadThroughReads/iterations:5"}) {
    std::printf("%s / floor: %.2fx (goal on a regular file: at most 2x)\n", read.c_str(),
                reporter.time_of(read) / reporter.time_of(floor));
  }
  for (const std::string mode : {"floor", "read-regular-file", "read-through-reads"}) {
    const long kib = peak_rss_of(mode);
    std::printf("peak RSS %-20s %8.1f MB = %.2fx the file (goal for reads: at most 2.5x)\n", mode.c_str(),
                kib * 1024 / 1e6, kib * 1024.0 / static_cast<double>(profile_bytes));
  }
  std::filesystem::remove(profile_path);
  benchmark::Shutdown();
  return 0;
}
