// The limits every profile is read with.
#pragma once

#include <capnp/message.h>

namespace zelk_package {

// Cap'n Proto's defaults without the traversal limit: a profile of any size that
// fits in memory is accepted, and reading the same data twice is never refused.
// The nesting limit stays at 64; a well-formed profile nests five levels deep.
capnp::ReaderOptions capnp_reader_options();

}  // namespace zelk_package
