// Each card's health, kept as a record per card in a state folder, so that a
// card a health check found bad is taken out of service before the next job
// lands on it, and stays out across reboots until a passing health check or
// an operator puts it back.
//
// The folder is the suite's state folder (ZELK_CARD_STATE_DIR; the package
// makes /var/lib/hardware-e2e); card N's record is its file card-N.health:
//
//   health=unhealthy
//   since=2026-12-18 03:12:05
//   set_by=health check
//   failed=all_tile_reduction_works
//   message=hardware capability "all-tile reduction graph" failed with exit status: 1
//   version=0.3.0
//   host=lab-host-3
//
// one line per field, a failed scenario and its message ("failed=",
// "message=") once per failure, a hand-set record's "reason=" instead. A
// value's line feeds and backslashes are written \n and \\, so that each
// stays one line. A record is replaced whole: written to a file of its own
// beside it and renamed over it, so that a reader, or a suite writing at the
// same time, never sees half of one; of two suites writing at once, the
// later record stands, whole. A card without a record is of unknown health,
// and usable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk_cards {

enum class Health { Healthy, Unhealthy };

// "healthy", "unhealthy".
std::string_view health_name(Health health);

struct HealthRecord {
  Health health = Health::Healthy;
  std::string since;   // local time, "2026-12-18 03:12:05"
  std::string set_by;  // "health check", or "hand"
  // A health check's failed scenarios, each with its message.
  std::vector<std::pair<std::string, std::string>> failures;
  std::string reason;  // set by hand: the operator's reason
  std::string version;
  std::string host;

  // The record as `health`, now, by this program's `version` on `host`.
  static HealthRecord now(Health health, std::string set_by, std::string_view version, std::string_view host);

  std::string text() const;
  // The problem names the line: "line 3: unknown field 'helth'".
  static std::expected<HealthRecord, std::string> parse(std::string_view text);

  // "unhealthy since 2026-12-18 03:12 (health check: all_tile_reduction_works failed)",
  // "healthy since 2026-12-18 03:15 (by hand: reseated the card)".
  std::string summary() const;

  friend bool operator==(const HealthRecord&, const HealthRecord&) = default;
};

class HealthRecords {
 public:
  explicit HealthRecords(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }
  std::string path_of(std::uint32_t card) const;

  // Card `card`'s record: nothing when it has none; an error naming the file
  // and what is wrong when it cannot be read or is not a record.
  std::expected<std::optional<HealthRecord>, std::string> read(std::uint32_t card) const;

  // Replaces card `card`'s record whole, making the folder when it is
  // missing. The error names the file and the system's error.
  std::expected<void, std::string> write(std::uint32_t card, const HealthRecord& record) const;

  // The cards that have a record, in ascending order.
  std::vector<std::uint32_t> cards_with_records() const;

 private:
  std::string folder_;
};

}  // namespace zelk_cards
