// Why a profile cannot be read, in words for a person: "<what>: <detail>",
// where <what> is always the same words for one kind of failure and <detail>
// is a sentence. Tools print "error: FILE: " before it:
//
//   error: t.capnp: not a Cap'n Proto message: the file ends after 3 bytes, inside the segment table
//   error: t.capnp: not a valid profile: unsupported profile schema version 4
//   error: t.capnp: invalid UTF-8: a text has a byte that cannot start or continue a character after 3 valid bytes
//   error: t.capnp: cannot read: No such file or directory (os error 2)
//   error: t.capnp: too large to read: ...
//
// <what> by failure:
//   not a Cap'n Proto message   Capnp: the framing or a pointer is broken
//   not a valid profile         Invalid (the schema version), SchemaEnum (a step kind)
//   invalid UTF-8               Utf8
//   cannot read                 Io, a Capnp error of a failed read, and every OpenError
//   too large to read           Capnp of kind Overloaded: not enough memory
//
// The Cap'n Proto library's texts that are common are put in our words; any
// other is shown as the library wrote it. System errors are worded as
// zelk_text::system_error_text words them everywhere. PackageError::diagnostic()
// stays the library's form for its callers.
#pragma once

#include <string>

#include "zelk/package/input_stream.h"
#include "zelk/package/package_error.h"

namespace zelk_package {

std::string error_text(const PackageError& error);
std::string error_text(const OpenError& error);

}  // namespace zelk_package
