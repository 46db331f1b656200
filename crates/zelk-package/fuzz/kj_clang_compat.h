// Forced into the fuzzer's sources (-include) when clang builds them.
//
// In C++20 mode kj 0.9 leaves `const char* == kj::StringPtr` to the rewritten
// (reversed) form of StringPtr's member operator==. Clang 16 and later follow
// P2468 and do not rewrite it, because StringPtr also declares operator!=, so
// Cap'n Proto's own headers stop compiling. These are the two operators kj
// declares itself before C++20.
#pragma once

#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {
// StringPtr on both sides, so that the member operator is the exact match (with a
// bare `b == a` the reversed form of this very function would be).
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif
