// Compiled into each program that takes the card lock, with the lock file
// that program uses unless its environment says otherwise: the real suite's
// is the CMake cache variable ZELK_CARD_LOCK_FILE, test builds use one of
// their own in the build tree.
#include "zelk/runtime/card_lock_setting.h"

#ifndef ZELK_CARD_LOCK_FILE
#error "ZELK_CARD_LOCK_FILE must name the card's lock file at build time (empty: none)"
#endif

namespace zelk_runtime {

std::string_view default_card_lock_path() { return ZELK_CARD_LOCK_FILE; }

}  // namespace zelk_runtime
