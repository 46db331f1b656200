// The one walk over a framed profile message: steps 3 to 7 of reading a
// profile (the root, the schema version, the tiles in list order, the clock),
// handing what it decodes to a sink. The first failure wins.
#pragma once

#include <capnp/message.h>

#include <expected>

#include "report_budget.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

// Cap'n Proto's exceptions (kj::Exception) and the sink's std::bad_alloc pass
// through: the caller catches them once, for the framing and the walk alike.
std::expected<void, PackageError> decode_profile(capnp::MessageReader& message, ReportMemoryBudget& budget,
                                                 ProfileSink& sink);

}  // namespace zelk_package
