// Which card a run without a card list uses, and where the card lock files
// lie: the suite's side of zelk/cards/card_lock.h.
//
// The card lock setting is the lock file of card 0; the other cards' lie
// beside it (zelk_cards::card_lock_path_for). Its path is fixed when the
// suite is built (the CMake cache variable ZELK_CARD_LOCK_FILE,
// /run/lock/zelk-t880.lock by default), and the suite's environment
// variable of the same name overrides it; an empty value turns the claim
// between processes off.
//
// A runner's card is the id in its ZELK_CARD_ID, and card 0 when it has
// none. Without a card list the suite sets no ZELK_CARD_ID, so its runners
// use the card an inherited ZELK_CARD_ID names, or card 0: that is the card
// the suite claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk_runtime {

// The path compiled into this program; empty when it has no card lock.
std::string_view default_card_lock_path();

// The path to lock for card 0: ZELK_CARD_LOCK_FILE when set (nullopt when
// empty: no lock), else default_card_lock_path() (nullopt when empty).
std::optional<std::string> card_lock_path();

// A usage problem with ZELK_CARD_LOCK_FILE, checked before anything runs: a
// relative path would make two suites started in two directories lock two
// different files, and a path ending in '/' names no file. "invalid
// ZELK_CARD_LOCK_FILE value 'x.lock': expected an absolute path, or an empty
// value for no card lock".
std::optional<std::string> check_card_lock_variable();

// The folder of the cards' health records (zelk/cards/card_health.h):
// ZELK_CARD_STATE_DIR when set (nullopt when empty: no health kept), else
// the folder compiled in (the CMake cache variable ZELK_CARD_STATE_DIR,
// /var/lib/hardware-e2e by default; nullopt when empty).
std::optional<std::string> card_state_dir();
std::string_view default_card_state_dir();

// A usage problem with ZELK_CARD_STATE_DIR: a relative path.
std::optional<std::string> check_card_state_variable();

// The card of a run without a card list: ZELK_CARD_ID of the suite's
// environment, nothing when it has none (then card 0).
std::optional<std::uint32_t> unlisted_card();

// A usage problem with an inherited ZELK_CARD_ID, which the runners would
// read: "invalid ZELK_CARD_ID value 'x': expected a card id, a whole number
// from 0 to 4294967295".
std::optional<std::string> check_card_id_variable();

}  // namespace zelk_runtime
