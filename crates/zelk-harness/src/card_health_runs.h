// What the harness does with the cards' health (zelk/cards/card_health.h):
// reads it for a run's reports and its card pool, records what a health
// check found or an operator says, and shows each card's state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reporter.h"
#include "zelk/cards/card_health.h"

namespace zelk_harness {

// The health of each of `cards`.
std::vector<CardHealthFact> card_health_facts(const zelk_cards::HealthRecords& records,
                                              std::span<const std::uint32_t> cards);

// The cards a claim for any card passes over, and why: the unhealthy ones,
// and those whose record cannot be read ("of unknown health: ...").
std::vector<std::pair<std::uint32_t, std::string>> cards_out_of_service(std::span<const CardHealthFact> facts);

// What a health check found, recorded: a card on which a health scenario
// failed is unhealthy, one on which all passed healthy; a card with an error
// and no failure keeps its record. `cards` is empty for the one card of a run
// without a list, `unlisted_card`.
std::vector<HealthChange> record_health_check(const zelk_cards::HealthRecords& records, const SuiteReport& report,
                                              std::span<const std::uint32_t> cards, std::uint32_t unlisted_card,
                                              std::string_view version, std::string_view host);

// --mark-healthy and --mark-unhealthy: writes the records and says so on
// `out`, a line per card ("card 2: unhealthy since 2026-12-18 03:12 (by
// hand: fan broken)"); an error per record that cannot be written on `err`.
// The exit status.
int mark_cards(const zelk_cards::HealthRecords& records, std::span<const std::uint32_t> cards,
               zelk_cards::Health health, const std::optional<std::string>& reason, std::string_view version,
               std::string_view host, std::FILE* out, std::FILE* err);

// --card-status: a line per card, or with `json` one object per line:
//   card 1: held by pid 1234 (hardware_e2e, ...); unhealthy since ... (...)
//   {"card":1,"state":"held","holder":"held by pid 1234 (...)","health":"unhealthy","summary":"..."}
// `cards` empty: every card with a lock file or a health record.
int print_card_status(const zelk_cards::HealthRecords* records, const std::optional<std::string>& lock_path,
                      std::span<const std::uint32_t> cards, bool json, std::FILE* out);

}  // namespace zelk_harness
