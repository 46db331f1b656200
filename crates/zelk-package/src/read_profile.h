// Reading a profile with the memory limits chosen by the caller: the tests use
// small limits to reach the Overloaded paths without the memory.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "report_budget.h"
#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

// Where a regular file's message may be held. A view's may be left in its
// file and read as it is decoded (segment_reader.h). A report's is read into
// memory of its own: the report's budget is what is left once the message is
// held, and the report keeps the budget it always had.
enum class MessageHolding { InFileOrMemory, Memory };

// ProfileMessage::read, with the message's memory checked against `headroom`
// before it is taken.
std::expected<ProfileMessage, PackageError> read_message(std::unique_ptr<InputStream> input,
                                                         const MemoryHeadroom& headroom,
                                                         MessageHolding holding = MessageHolding::InFileOrMemory);

// Walks `message` into `sink` under the budget of a report under
// `report_headroom` or, with nothing, of a streaming view. Cap'n Proto's
// exceptions and std::bad_alloc, from the walk or the sink, end here as Capnp
// errors.
std::expected<void, PackageError> decode_message(const ProfileMessage& message, ProfileSink& sink,
                                                 const std::optional<MemoryHeadroom>& report_headroom);

// ProfileReport::read with the report's budget under `report_headroom` (the
// message itself is checked against memory_headroom(), or against
// `message_headroom` when given: the fuzzers, whose inputs change nothing of
// what the system has to spare, spare themselves asking it every time).
std::expected<ProfileReport, PackageError> read_report(
    std::unique_ptr<InputStream> input, const MemoryHeadroom& report_headroom,
    const std::optional<MemoryHeadroom>& message_headroom = std::nullopt);

}  // namespace zelk_package
