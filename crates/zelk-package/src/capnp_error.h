// Turning Cap'n Proto's exceptions into CapnpError values.
//
// kj::Exception does not derive from std::exception, and the library throws it
// for every malformed pointer; this is the one place that knows its shape.
#pragma once

#include <kj/exception.h>

#include <string>

#include "zelk/package/package_error.h"

namespace zelk_package {

// Keeps the exception's type, its description (all of its bytes: it may hold a
// zero byte) and where it was raised.
CapnpError capnp_error_from(const kj::Exception& exception);

// An error this library raises itself while framing a message.
CapnpError framing_error(std::string extra);

}  // namespace zelk_package
