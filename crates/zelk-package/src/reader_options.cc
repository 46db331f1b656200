/*
 * Gives Cap'n Proto's default reader options, but with the traversal limit effectively lifted.
 */
#include "zelk/package/reader_options.h"

#include <cstdint>
#include <limits>

namespace zelk_package {

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  return options;
}

}  // namespace zelk_package
