/*
 * Reads, judges, writes and prints the health records of cards. Reading turns each record into a
 * fact, a health word with a summary, and from these facts the cards to keep out of a run are
 * picked. A health check goes the other way: it folds a report's scenario results into one verdict
 * per card and stores it. The facts in that report must have been gathered before the check
 * writes, since they supply each card's earlier health. Marking by hand writes records without any
 * run, and the status listing joins health with who holds each card's lock.
 */
#include "card_health_runs.h"

#include <algorithm>

#include <fmt/format.h>

#include "output.h"
#include "zelk/cards/card_lock.h"
#include "zelk/text/json_string.h"

namespace zelk_harness {

using zelk_cards::Health;
using zelk_cards::HealthRecord;

std::vector<CardHealthFact> card_health_facts(const zelk_cards::HealthRecords& records,
                                              std::span<const std::uint32_t> cards) {
  std::vector<CardHealthFact> facts;
  for (const std::uint32_t card : cards) {
    const auto record = records.read(card);
    // Two layers are tested in order: the outer one fails when the record could not be read, the
    // inner one is empty when the card has none.
    if (!record) {
      facts.push_back({.card = card, .health = "unreadable", .summary = record.error()});
    } else if (!*record) {
      facts.push_back({.card = card, .health = "unknown", .summary = {}});
    } else {
      facts.push_back({.card = card,
                       .health = std::string(zelk_cards::health_name((*record)->health)),
                       .summary = (*record)->summary()});
    }
  }
  return facts;
}

// A card without a record ("unknown") stays in service; one whose record cannot be read does not,
// and its summary is then the read error.
std::vector<std::pair<std::uint32_t, std::string>> cards_out_of_service(std::span<const CardHealthFact> facts) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const CardHealthFact& fact : facts) {
    if (fact.health == "unhealthy") out.emplace_back(fact.card, fact.summary);
    if (fact.health == "unreadable") out.emplace_back(fact.card, "of unknown health: " + fact.summary);
  }
  return out;
}

std::vector<HealthChange> record_health_check(const zelk_cards::HealthRecords& records, const SuiteReport& report,
                                              std::span<const std::uint32_t> cards, std::uint32_t unlisted_card,
                                              std::string_view version, std::string_view host) {
  // Without a card list the whole report is judged as one card's, so the filter on c.card below
  // applies only with a list.
  const std::vector<std::uint32_t> checked = cards.empty() ? std::vector<std::uint32_t>{unlisted_card}
                                                           : std::vector<std::uint32_t>(cards.begin(), cards.end());
  std::vector<HealthChange> changes;
  for (const std::uint32_t card : checked) {
    std::vector<std::pair<std::string, std::string>> failures;
    // Three passes give Healthy; two passes and a failure give Unhealthy, even beside an error;
    // two passes and an error, or no scenario at all, write nothing.
    bool all_passed = true;
    bool any = false;
    for (const ScenarioReport& c : report.scenarios) {
      if (!cards.empty() && c.card != card) continue;
      any = true;
      if (c.status == ScenarioStatus::Failed) failures.emplace_back(std::string(c.entry->name), c.message);
      if (c.status != ScenarioStatus::Passed) all_passed = false;
    }
    // An error says nothing of the card: its record stays.
    if (failures.empty() && (!all_passed || !any)) continue;
    HealthRecord record =
        HealthRecord::now(failures.empty() ? Health::Healthy : Health::Unhealthy, "health check", version, host);
    // Moved only now, because the choice of health above still tests whether it is empty.
    record.failures = std::move(failures);
    std::string was = "unknown";
    for (const CardHealthFact& fact : report.facts.card_health) {
      if (fact.card == card) was = fact.health;
    }
    HealthChange change{.card = card,
                        .health = std::string(zelk_cards::health_name(record.health)),
                        .was = was,
                        .summary = record.summary(),
                        .error = {}};
    // A failed write does not drop the change: it is returned with its error, and the next card
    // follows.
    if (const auto written = records.write(card, record); !written) change.error = written.error();
    changes.push_back(std::move(change));
  }
  return changes;
}

int mark_cards(const zelk_cards::HealthRecords& records, std::span<const std::uint32_t> cards, Health health,
               const std::optional<std::string>& reason, std::string_view version, std::string_view host,
               std::FILE* out, std::FILE* err) {
  // One failed write makes the result 1, yet the remaining cards are still marked.
  int status = 0;
  for (const std::uint32_t card : cards) {
    HealthRecord record = HealthRecord::now(health, "hand", version, host);
    record.reason = reason.value_or("");
    if (const auto written = records.write(card, record); !written) {
      write_and_flush(err, fmt::format("error: cannot record card {}'s health: {}\n", card, written.error()));
      status = 1;
      continue;
    }
    write_and_flush(out, fmt::format("card {}: {}\n", card, record.summary()));
  }
  return status;
}

int print_card_status(const zelk_cards::HealthRecords* records, const std::optional<std::string>& lock_path,
                      std::span<const std::uint32_t> cards, bool json, std::FILE* out) {
  std::vector<std::uint32_t> shown(cards.begin(), cards.end());
  // Cards named by the caller keep their order and repeats; otherwise lock files and records are
  // merged.
  if (shown.empty()) {
    if (lock_path) shown = zelk_cards::cards_with_lock_files(*lock_path);
    if (records != nullptr) {
      for (const std::uint32_t card : records->cards_with_records()) shown.push_back(card);
    }
    // unique drops only adjacent repeats, so the sort comes first: 0, 2 and 2, 1 become 0, 1, 2.
    std::ranges::sort(shown);
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  }
  for (const std::uint32_t card : shown) {
    const std::optional<zelk_cards::CardHolderNow> holder =
        lock_path ? zelk_cards::card_holder_now(zelk_cards::card_lock_path_for(*lock_path, card)) : std::nullopt;
    const std::string_view state = !holder ? "free" : holder->leftovers ? "leftovers" : "held";
    CardHealthFact health{.card = card, .health = "unknown", .summary = {}};
    if (records != nullptr) health = card_health_facts(*records, std::span(&card, 1)).front();
    if (json) {
      // Holder and summary are free text, so they are escaped; an absent one is a bare null.
      write_and_flush(
          out, fmt::format("{{\"card\":{},\"state\":\"{}\",\"holder\":{},\"health\":\"{}\",\"summary\":{}}}\n", card,
                           state, holder ? zelk_text::json_string(holder->text) : "null", health.health,
                           health.summary.empty() ? "null" : zelk_text::json_string(health.summary)));
    } else {
      // A card with neither holder nor record prints as "card 1: free; health unknown".
      write_and_flush(out,
                      fmt::format("card {}: {}{}; {}\n", card, state == "leftovers" ? "leftovers: " : "",
                                  holder ? holder->text : "free",
                                  health.summary.empty() ? fmt::format("health {}", health.health) : health.summary));
    }
  }
  return 0;
}

}  // namespace zelk_harness
