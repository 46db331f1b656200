// libFuzzer target for the profile reader: each input is read once, as
// ProfileReport::read reads any stream, from memory. Most inputs come from a
// stream that tells its size, as a regular file does; one in four from one
// that does not, as a pipe, delivering short reads whose length follows the
// input's size (so it varies without taking bytes from what the reader sees).
// Any crash, sanitizer report or escaped exception is a bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zelk/package/profile_report.h"
#include "zelk/testing/memory_input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelk_testing::MemoryInputStream;
  const auto bytes = std::as_bytes(std::span(data, size));
  auto stream = size % 4 == 3
                    ? std::make_unique<MemoryInputStream>(bytes, 1 + size % 61, MemoryInputStream::SizeKnown::No)
                    : std::make_unique<MemoryInputStream>(bytes);
  const auto report = zelk_package::ProfileReport::read(std::move(stream));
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
  return 0;
}
