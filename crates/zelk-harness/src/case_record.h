// What the harness keeps of the scenario a worker thread runs while it runs,
// which the calls of zelk/harness/scenario_context.h made on that thread fill
// in: its name, its runners' output (when captured), what they left running,
// and how long it waited for the card.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kept_output.h"
#include "zelk/harness/scenario_context.h"

namespace zelk_harness {

struct CaseRecord {
  std::string_view name;
  std::optional<std::uint32_t> assigned_card;  // --each-card
  std::optional<std::uint32_t> card;           // the card it took
  std::optional<KeptRunnerOutput> kept;        // set when the run captures runner output
  std::vector<LeftoverProcess> leftovers;
  std::chrono::nanoseconds card_wait{0};
};

// Makes `record` the calling thread's scenario until destroyed.
class CaseScope {
 public:
  explicit CaseScope(CaseRecord& record);
  ~CaseScope();
  CaseScope(const CaseScope&) = delete;
  CaseScope& operator=(const CaseScope&) = delete;
};

// The calling thread's scenario; nullptr outside one.
CaseRecord* current_case();

// While it exists, card_wait_limit() returns `limit` and card_list()
// returns `cards`, which must outlive it. One at a time per process.
class CardSettingsScope {
 public:
  CardSettingsScope(std::optional<std::chrono::milliseconds> limit, std::span<const std::uint32_t> cards);
  ~CardSettingsScope();
  CardSettingsScope(const CardSettingsScope&) = delete;
  CardSettingsScope& operator=(const CardSettingsScope&) = delete;
};

}  // namespace zelk_harness
