// libFuzzer target for the profile reader. Each input is read twice, through
// the path that pipes take (reads into a growing buffer, in short reads) and
// through the zero-copy path that mapped files take; both must end the same
// way. Any crash, sanitizer report, escaped exception or disagreement is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "read_profile.h"
#include "zelk/package/input_stream.h"

namespace {

// Small enough that libFuzzer's memory limit is never what stops an input: a
// report that would need more fails with Overloaded instead.
constexpr std::size_t FUZZ_REPORT_BUDGET = 4 << 20;

std::expected<zelk_package::ProfileReport, zelk_package::PackageError> read(
    std::span<const std::byte> bytes, zelk_package::MemoryInputStream::ZeroCopy zero_copy, std::size_t max_read) {
  return zelk_package::read_profile(std::make_unique<zelk_package::MemoryInputStream>(bytes, zero_copy, max_read),
                                    zelk_package::ReportMemoryBudget(FUZZ_REPORT_BUDGET));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ZeroCopy = zelk_package::MemoryInputStream::ZeroCopy;
  const auto bytes = std::as_bytes(std::span(data, size));
  // The short-read size comes from the input's length, so it varies without
  // taking bytes from what the reader sees.
  const auto by_reads = read(bytes, ZeroCopy::Withheld, 1 + size % 61);
  const auto by_view = read(bytes, ZeroCopy::Offered, SIZE_MAX);

  const bool same =
      by_reads.has_value() == by_view.has_value() &&
      (by_reads.has_value() ? *by_reads == *by_view : by_reads.error().diagnostic() == by_view.error().diagnostic());
  if (!same) {
    std::fprintf(stderr, "the two read paths disagree:\n  reads: %s\n  view:  %s\n",
                 by_reads ? "a report" : by_reads.error().diagnostic().c_str(),
                 by_view ? "a report" : by_view.error().diagnostic().c_str());
    std::abort();
  }
  return 0;
}
