/*
 * Keeps the running scenario in a thread-local pointer and the card settings in process-wide
 * variables, so that calls made inside a scenario reach both without being handed them. CaseScope
 * sets and clears the pointer on the thread that constructs it, and the note functions write
 * through it or do nothing when it is null. CardSettingsScope covers the process-wide part; it
 * must enclose the workers, because the card span is read without a lock.
 */
#include "case_record.h"

#include <atomic>

namespace zelk_harness {
namespace {

thread_local CaseRecord* t_case = nullptr;

// Milliseconds, or -1 for no limit: one lock-free word, read by any thread.
std::atomic<std::int64_t> g_card_wait_limit_ms{-1};
// Set before the workers start and cleared after they end.
std::span<const std::uint32_t> g_cards;

}  // namespace

// Only the address is kept, so the record must outlive the scope.
CaseScope::CaseScope(CaseRecord& record) { t_case = &record; }

// Sets null instead of an earlier record, so scopes on one thread must not nest.
CaseScope::~CaseScope() { t_case = nullptr; }

CaseRecord* current_case() { return t_case; }

CardSettingsScope::CardSettingsScope(std::optional<std::chrono::milliseconds> limit,
                                     std::span<const std::uint32_t> cards) {
  g_card_wait_limit_ms.store(limit ? limit->count() : -1);
  g_cards = cards;
}

CardSettingsScope::~CardSettingsScope() {
  g_card_wait_limit_ms.store(-1);
  g_cards = {};
}

std::span<const std::uint32_t> card_list() { return g_cards; }

std::optional<std::uint32_t> assigned_card() { return t_case != nullptr ? t_case->assigned_card : std::nullopt; }

void note_card_taken(std::uint32_t card) {
  if (t_case != nullptr) t_case->card = card;
}

std::string_view current_scenario_name() { return t_case != nullptr ? t_case->name : std::string_view(); }

void note_card_wait(std::chrono::nanoseconds waited) {
  // Adds up, so several waits in one scenario are counted together.
  if (t_case != nullptr) t_case->card_wait += waited;
}

std::optional<std::chrono::milliseconds> card_wait_limit() {
  const std::int64_t limit = g_card_wait_limit_ms.load();
  // A stored 0 is still a limit, of zero milliseconds.
  return limit < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(limit));
}

std::string_view cause_name(FailureCause cause) {
  switch (cause) {
    case FailureCause::Runner: return "runner";
    case FailureCause::Timeout: return "timeout";
    case FailureCause::Interrupted: return "interrupted";
    case FailureCause::Infrastructure: return "infrastructure";
  }
  return "runner";
}

}  // namespace zelk_harness
