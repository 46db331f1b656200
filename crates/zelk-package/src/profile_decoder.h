// The one walk over a framed profile message: steps 3 to 7 of reading a
// profile (the root, the schema version, the tiles in list order, the clock),
// handing what it decodes to a sink. The first failure wins.
//
// It reads the first segment's words itself (wire_pointers.h), each pointer
// checked once and each list's bounds once for all its elements, where the
// generated readers check every access through their generic layout code; and
// it reads them as they come, from memory or a window at a time from the
// file (message_words.h). Whatever it does not read itself (a far pointer, a
// struct smaller than the schema's, anything Cap'n Proto would refuse) it
// hands, element by element, to the walk through the generated readers
// (generic_walk.h): that element is decoded, or fails with Cap'n Proto's own
// error, as it would have been had the whole walk been the generic one, and
// the direct walk goes on after it. Both walks make their other checks
// through WalkChecks, in the same order, so they give the sink the same calls
// and fail with the same error; decode_profile_generic(), the generic walk
// alone, is what the tests and the fuzzer hold decode_profile() against.
#pragma once

#include <capnp/message.h>

#include <expected>

#include "message_words.h"
#include "report_budget.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

// Cap'n Proto's exceptions (kj::Exception) and the sink's std::bad_alloc pass
// through: the caller catches them once, for the framing and the walk alike.
// A message left in its file may also fail to be read (a Capnp error).
std::expected<void, PackageError> decode_profile(MessageWords& words, ReportMemoryBudget& budget, ProfileSink& sink);

// The same walk through the generated readers only.
std::expected<void, PackageError> decode_profile_generic(capnp::MessageReader& message, ReportMemoryBudget& budget,
                                                         ProfileSink& sink);

}  // namespace zelk_package
