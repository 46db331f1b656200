// ZELK_CARD_ID: which of the host's cards a runner runs on.
//
// A host may carry several cards; the suite, given a list of them, tells each
// runner its card as a decimal id (e.g. "2"). A runner started without the
// variable runs on card 0 and leaves the card out of what it prints, so that a
// run without a card list prints what it always did. The id selects the
// faults meant for that card (fault_plan.h) and names the card in the
// runner's output; one emulated card is like any other otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include "zelk/emulator/settings.h"

namespace zelk_emulator {

using CardId = std::uint32_t;

inline constexpr const char* CARD_ID_VARIABLE = "ZELK_CARD_ID";
inline constexpr CardId DEFAULT_CARD_ID = 0;
// The emulator cannot know how many cards the host is said to have, so any
// id the suite may hand out is taken.
inline constexpr CardId LARGEST_CARD_ID = std::numeric_limits<CardId>::max();

// The card ZELK_CARD_ID names, in plain decimal (parse_decimal's rules);
// nothing when it is unset.
std::expected<std::optional<CardId>, SettingError> read_card_id(const Environment& environment);

}  // namespace zelk_emulator
