// Compiled into each program that takes the card lock, with the lock file
// and the cards' state folder that program uses unless its environment says
// otherwise: the real suite's are the CMake cache variables
// ZELK_CARD_LOCK_FILE and ZELK_CARD_STATE_DIR, test builds use their own in
// the build tree.
#include "zelk/runtime/card_lock_setting.h"

#ifndef ZELK_CARD_STATE_DIR
#error "ZELK_CARD_STATE_DIR must name the cards' state folder at build time (empty: none)"
#endif
#ifndef ZELK_CARD_LOCK_FILE
#error "ZELK_CARD_LOCK_FILE must name the card's lock file at build time (empty: none)"
#endif

namespace zelk_runtime {

std::string_view default_card_lock_path() { return ZELK_CARD_LOCK_FILE; }

std::string_view default_card_state_dir() { return ZELK_CARD_STATE_DIR; }

}  // namespace zelk_runtime
