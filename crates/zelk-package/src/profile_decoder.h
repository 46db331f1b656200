// Converting a framed profile message into a ProfileReport.
#pragma once

#include <capnp/message.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>

#include "zelk/package/package_error.h"
#include "zelk/package/profile_report.h"

namespace zelk_package {

// How much memory a report may take. Lists in a message can be far larger in
// the report than on the wire: elements of zero size cost no bytes in the
// message, and many pointers may share one list. The report is charged for
// its elements and long texts before they are made, so that such a message
// fails with a CapnpError of kind Overloaded instead of exhausting memory.
class ReportMemoryBudget {
 public:
  explicit ReportMemoryBudget(std::size_t bytes) : left_(bytes), limit_(bytes) {}

  // The physical memory of the machine: a report larger than that cannot be
  // held, whatever else is running.
  static ReportMemoryBudget physical_memory();

  // False, leaving the budget unchanged, when `count` items of `item_bytes` do
  // not fit in what is left.
  bool charge(std::size_t count, std::size_t item_bytes);

  std::size_t limit() const { return limit_; }

 private:
  std::size_t left_;
  std::size_t limit_;
};

// Told, after each tile, which bytes of the message lie behind the decoder:
// from the first text it read to the end of the furthest one. That is
// exact for messages laid out in the order a writer builds them, where each
// tile's data follows the previous tile's; for any other layout it only costs
// the caller a second fetch of bytes it released too early.
using ReleaseDecoded = std::function<void(std::span<const std::byte>)>;

// Steps 3 to 7 of reading a profile: the root, the schema version, the tiles in
// list order, the clock. The first failure wins. Cap'n Proto's exceptions end
// here and become CapnpError values; so does running out of memory.
std::expected<ProfileReport, PackageError> decode_profile(capnp::MessageReader& message, ReportMemoryBudget budget,
                                                          const ReleaseDecoded& release_decoded = {});

}  // namespace zelk_package
