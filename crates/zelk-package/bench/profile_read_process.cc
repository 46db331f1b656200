// One profile operation per process, for timing whole processes against the
// floor (bench/read-vs-floor.sh runs it under /usr/bin/time):
//
//   zelk_profile_read_process write PATH   writes the GEMM-sized test profile:
//                                          1472 tiles x 2000 samples, two
//                                          metadata entries each (about 518 MB)
//   zelk_profile_read_process floor PATH   the floor: the file mapped and every
//                                          field of every sample touched through
//                                          the generated reader, nothing copied
//   zelk_profile_read_process read PATH    ProfileReport::read of the file, as
//                                          the suite reads it
//   zelk_profile_read_process read-stdin   ProfileReport::read of standard
//                                          input (a pipe, when fed by one)
//   zelk_profile_read_process trace-unformatted PATH
//                                          `zelk-profile trace` but for the
//                                          formatting of its sample events:
//                                          the same reading, decoding and trace
//                                          sink, which counts each event (and
//                                          its anomalies) instead of writing it
//
// Each prints one number derived from what it read, so nothing is optimised away.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

#include "profile_bench_data.h"
#include "trace_writer.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_report.h"

namespace {

using namespace zelk_package;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::uint64_t checksum(const ProfileReport& report) {
  std::uint64_t sum = report.clock_hz;
  for (const TileProfile& tile : report.tiles) {
    sum += tile.physical_tile + tile.samples.size();
    if (!tile.samples.empty()) {
      const CycleSample& last = tile.samples.back();
      sum += last.end_cycle + last.step.kernel.size() + last.step.metadata.size();
    }
  }
  return sum;
}

int read_stream(std::unique_ptr<InputStream> stream) {
  auto report = ProfileReport::read(std::move(stream));
  if (!report) {
    return fail(report.error().diagnostic());
  }
  std::printf("%llu\n", static_cast<unsigned long long>(checksum(*report)));
  return 0;
}

// A Chrome trace that counts its sample events without formatting them.
class UnformattedTrace final : public ProfileSink {
 public:
  explicit UnformattedTrace(TraceOutput& output) : output_(output) {}
  void start(const ProfileStart& profile) override {
    output_.begin(profile);
    output_.start_chrome();
  }
  void start_tile(std::size_t index, std::size_t) override {
    if (output_.enter_tile(index)) output_.enter_chrome_tile();
  }
  void sample(const SampleView& sample) override {
    if (output_.keeps(sample)) output_.count_sample_event(sample);
  }
  void end_tile(std::uint32_t) override {}
  void finish() override { output_.finish_chrome(); }

 private:
  TraceOutput& output_;
};

// As `zelk-profile trace FILE -o /dev/null` does, with the sample events left
// unformatted.
int trace_unformatted(const char* path) {
  auto stream = open_profile_file(path);
  if (!stream) {
    return fail(stream.error().diagnostic());
  }
  auto message = ProfileMessage::read(std::move(*stream));
  if (!message) {
    return fail(message.error().diagnostic());
  }
  std::ofstream null_output("/dev/null", std::ios::binary);
  TraceOutput output(null_output, {});
  UnformattedTrace trace(output);
  if (auto decoded = message->decode_into(trace); !decoded) {
    return fail(decoded.error().diagnostic());
  }
  std::printf("%zu events, %zu anomalies\n", output.stats().events, output.stats().anomalies);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "read-stdin" && argc == 2) {
    return read_stream(std::make_unique<FileInputStream>(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)));
  }
  if (argc != 3) {
    return fail("usage: zelk_profile_read_process write|floor|read|trace-unformatted PATH | read-stdin");
  }
  const char* path = argv[2];
  if (mode == "write") {
    const auto written = zelk_package::bench::write_test_profile(path);
    return written ? 0 : fail(written.error());
  }
  if (mode == "floor") {
    const auto sum = zelk_package::bench::traverse_mapped(path);
    if (!sum) {
      return fail(sum.error());
    }
    std::printf("%llu\n", static_cast<unsigned long long>(*sum));
    return 0;
  }
  if (mode == "read") {
    auto stream = open_profile_file(path);
    if (!stream) {
      return fail(stream.error().diagnostic());
    }
    return read_stream(std::move(*stream));
  }
  if (mode == "trace-unformatted") {
    return trace_unformatted(path);
  }
  return fail(fmt::format("unknown mode '{}'", mode));
}
