// libFuzzer target for the profile reader: each input is read once, as
// ProfileReport::read reads any stream, from memory. Most inputs come from a
// stream that tells its size, as a regular file does; one in four from one
// that does not, as a pipe, delivering short reads whose length follows the
// input's size (so it varies without taking bytes from what the reader sees).
// What memory the process may still take does not depend on the input, and
// asking the system for it took most of the target's time: one input in 16
// is read by ProfileReport::read itself, the others by the same steps with
// no memory limit given.
//
// Then the direct walk of the message (profile_decoder.h) is held against the
// walk through the generated readers: decoded from memory, and from a file
// (a memfd) through windows of a few words, under the views' budget and under
// a small one, it must give the same sink calls and fail with the same error.
// Any crash, sanitizer report, escaped exception or mismatch is a bug.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capnp_error.h"
#include "message_words.h"
#include "profile_decoder.h"
#include "read_profile.h"
#include "report_budget.h"
#include "segment_reader.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/reader_options.h"
#include "zelk/testing/memory_input_stream.h"

namespace {

using namespace zelk_package;

// Every call and every value it carries, as one text.
class TranscriptSink final : public ProfileSink {
 public:
  void start(const ProfileStart& profile) override {
    add("start", profile.schema_version);
    add("clock", profile.clock_hz);
    for (std::size_t i = 0; i < profile.tiles.size(); ++i) add("tile number", profile.tiles[i]);
  }
  void start_tile(std::size_t index, std::size_t sample_count) override {
    add("tile", index);
    add("samples", sample_count);
  }
  void sample(const SampleView& sample) override {
    add("sample", sample.start_cycle);
    add("end", sample.end_cycle);
    add("step", sample.step.local_index);
    add("phase", sample.step.phase);
    add("epoch", sample.step.epoch);
    add("kind", static_cast<unsigned>(sample.step.kind));
    text(sample.step.operation);
    text(sample.step.kernel);
    for (const MetadataView& entry : sample.step.metadata) {
      text(entry.name);
      text(entry.value);
    }
  }
  void end_tile(std::uint32_t physical_tile) override { add("end tile", physical_tile); }
  void finish() override { transcript += "finish;"; }

  std::string transcript;

 private:
  void add(const char* what, std::uint64_t value) {
    transcript += std::string(what) + " " + std::to_string(value) + ";";
  }
  void text(std::string_view value) {
    transcript += std::to_string(value.size()) + ":";
    transcript += value;
    transcript += ";";
  }
};

template <typename Walk>
std::string transcript_of(Walk&& walk, ReportMemoryBudget budget) {
  TranscriptSink sink;
  std::expected<void, PackageError> decoded;
  try {
    decoded = walk(budget, sink);
  } catch (const kj::Exception& exception) {
    decoded = std::unexpected(PackageError(capnp_error_from(exception)));
  }
  return sink.transcript + "|" + (decoded ? std::string("ok") : decoded.error().diagnostic());
}

void hold_walks_against_each_other(std::span<const std::byte> bytes) {
  zelk_testing::MemoryInputStream memory(bytes);
  const auto segments = read_message_segments(memory, MemoryHeadroom{}, false);
  if (!segments) return;
  // A file of the same bytes, read through windows of one to eight words.
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  FileInputStream file(fd);
  const auto in_file = read_message_segments(file, MemoryHeadroom{}, true);
  if (!in_file) std::abort();
  const std::size_t window_bytes = 8 * (1 + bytes.size() % 8);
  const std::uint64_t small_budget = 16 * (bytes.size() % 61);

  for (const bool small : {false, true}) {
    auto budget = [&] {
      return small ? ReportMemoryBudget(small_budget) : ReportMemoryBudget::for_walk(segments->size_in_bytes());
    };
    capnp::SegmentArrayMessageReader reader(segments->segments(), capnp_reader_options());
    const std::string expected = transcript_of(
        [&](ReportMemoryBudget& b, ProfileSink& sink) { return decode_profile_generic(reader, b, sink); }, budget());
    MessageWords from_memory(segments->segments());
    if (transcript_of([&](ReportMemoryBudget& b, ProfileSink& sink) { return decode_profile(from_memory, b, sink); },
                      budget()) != expected) {
      std::abort();
    }
    if (!in_file->in_file()) continue;
    MessageWords from_file(fd, in_file->file_offset(), in_file->segment_sizes(), window_bytes);
    if (transcript_of([&](ReportMemoryBudget& b, ProfileSink& sink) { return decode_profile(from_file, b, sink); },
                      budget()) != expected) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelk_testing::MemoryInputStream;
  const auto bytes = std::as_bytes(std::span(data, size));
  auto stream = size % 4 == 3
                    ? std::make_unique<MemoryInputStream>(bytes, 1 + size % 61, MemoryInputStream::SizeKnown::No)
                    : std::make_unique<MemoryInputStream>(bytes);
  const auto report = size % 16 == 5 ? zelk_package::ProfileReport::read(std::move(stream))
                                     : zelk_package::read_report(std::move(stream), {}, zelk_package::MemoryHeadroom{});
  // Touch what was read, so a report that points anywhere it should not shows.
  if (report) {
    std::size_t samples = 0;
    for (const auto& tile : report->tiles) {
      samples += tile.samples.size();
    }
    static_cast<void>(samples);
  } else {
    static_cast<void>(report.error().diagnostic());
  }
  hold_walks_against_each_other(bytes);
  return 0;
}
