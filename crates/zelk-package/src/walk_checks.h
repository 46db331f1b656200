// The checks and charges that both walks of a profile make
// (profile_decoder.h), written once so that the two fail alike: the schema
// version, each step kind, each text's UTF-8 and what the report would take
// for it, and what it would take for each list.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "report_budget.h"
#include "utf8_validation.h"
#include "zelk/package/package_error.h"
#include "zelk/package/profile_report.h"

namespace zelk_package {

using WalkStatus = std::expected<void, PackageError>;

class WalkChecks {
 public:
  explicit WalkChecks(ReportMemoryBudget& budget) : budget_(budget) {}

  static WalkStatus version(std::uint32_t version) {
    if (version < OLDEST_SCHEMA_VERSION || version > NEWEST_SCHEMA_VERSION) return unsupported(version);
    return {};
  }

  static WalkStatus kind(std::uint16_t raw, ProfileStepKind& out) {
    if (!known_kind(raw)) return not_in_schema(raw);
    out = static_cast<ProfileStepKind>(raw);
    return {};
  }
  static bool known_kind(std::uint16_t raw) { return raw <= LAST_STEP_KIND; }

  // `bytes` as a text of the report: UTF-8 (`ascii` when the caller already
  // knows it is), and charged when too long to live inside its std::string.
  WalkStatus text(std::string_view bytes, bool ascii) {
    if (!ascii) {
      if (auto valid = validate_utf8(bytes); !valid) return std::unexpected(PackageError(valid.error()));
    }
    if (const std::uint64_t cost = text_cost(bytes.size()); cost > 0) return charge(1, cost);
    return {};
  }

  // `count` items of `item_bytes` in the report.
  WalkStatus charge(std::uint64_t count, std::uint64_t item_bytes) {
    if (budget_.charge(count, item_bytes)) return {};
    return exhausted();
  }

  // What text() charges for a text of `size` bytes.
  static std::uint64_t text_cost(std::size_t size) {
    return size > INLINE_TEXT_BYTES ? heap_bytes(std::uint64_t{size} + 1) : 0;
  }

  // Charges `bytes`, the sum of charges that would be made one by one, when
  // they fit, so that each of them would have; false, charging nothing, when
  // they do not (the charges made one by one then tell which fails).
  bool charge_together(std::uint64_t bytes) { return budget_.charge_bytes(bytes); }

 private:
  static constexpr std::uint32_t OLDEST_SCHEMA_VERSION = 1;
  static constexpr std::uint32_t NEWEST_SCHEMA_VERSION = 3;
  static constexpr std::uint16_t LAST_STEP_KIND = 3;  // ProfileStepKind::Idle
  // Texts up to this length live inside std::string (libstdc++'s small-string
  // buffer) and cost the report nothing beyond the string itself.
  static constexpr std::size_t INLINE_TEXT_BYTES = 15;

  // What the heap takes for `bytes`: glibc's chunk of the request and its
  // 8-byte header, in steps of 16 bytes.
  static constexpr std::uint64_t heap_bytes(std::uint64_t bytes) { return (bytes + 8 + 15) / 16 * 16; }

  static WalkStatus unsupported(std::uint32_t version);
  static WalkStatus not_in_schema(std::uint16_t raw);
  WalkStatus exhausted() const;

  ReportMemoryBudget& budget_;
};

}  // namespace zelk_package
