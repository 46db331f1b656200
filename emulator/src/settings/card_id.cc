/*
 * Reads the card id setting from the environment, keeping a bad value (an error) apart from no
 * value (an empty optional).
 */
#include "zelk/emulator/card_id.h"

namespace zelk_emulator {

std::expected<std::optional<CardId>, SettingError> read_card_id(const Environment& environment) {
  auto id = read_decimal(environment, CARD_ID_VARIABLE, LARGEST_CARD_ID);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<CardId>{};
  return std::optional<CardId>{static_cast<CardId>(**id)};
}

}  // namespace zelk_emulator
