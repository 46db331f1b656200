#include "profile_decoder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <span>

#include "capnp_error.h"
#include "profile.capnp.h"
#include "utf8_validation.h"
#include "zelk/text/utf8.h"

namespace zelk_package {
namespace {

using Status = std::expected<void, PackageError>;

constexpr std::uint32_t OLDEST_SCHEMA_VERSION = 1;
constexpr std::uint32_t NEWEST_SCHEMA_VERSION = 3;
constexpr std::uint16_t LAST_STEP_KIND = 3;  // ProfileStepKind::Idle
// Texts up to this length live inside std::string (libstdc++'s small-string
// buffer) and cost the report nothing beyond the string itself.
constexpr std::size_t INLINE_TEXT_BYTES = 15;

// How far into the message the decoder has got, for ReleaseDecoded, judged by
// the texts it has read: in a writer's layout they are the last bytes of each
// sample. Empty texts say nothing (a null one is not in the message at all).
class Progress {
 public:
  void saw_text(const capnp::Text::Reader& text) {
    if (text.size() == 0) {
      return;
    }
    // Addresses as integers: texts may lie in different segments, and only
    // integers order any two addresses.
    const auto begin = reinterpret_cast<std::uintptr_t>(text.begin());
    if (first_ == 0) {
      first_ = begin;
    }
    furthest_ = std::max(furthest_, begin + text.size() + 1);  // and its terminator
  }

  // The bytes behind the decoder that have not been handed out before.
  std::span<const std::byte> take_behind() {
    const std::uintptr_t from = std::max(first_, released_);
    if (first_ == 0 || furthest_ <= from) {
      return {};
    }
    released_ = furthest_;
    return {reinterpret_cast<const std::byte*>(from), furthest_ - from};
  }

 private:
  std::uintptr_t first_ = 0;
  std::uintptr_t furthest_ = 0;
  std::uintptr_t released_ = 0;
};

class Decoder {
 public:
  Decoder(ReportMemoryBudget& budget, const ReleaseDecoded& release_decoded)
      : budget_(budget), release_decoded_(release_decoded) {}

  Status tiles(capnp::List<profile_capnp::TileProfile>::Reader in, std::vector<TileProfile>& out) {
    if (auto charged = charge(in.size(), sizeof(TileProfile)); !charged) {
      return charged;
    }
    out.reserve(in.size());
    for (const auto tile : in) {
      TileProfile& made = out.emplace_back();
      if (auto converted = samples(tile.getSamples(), made.samples); !converted) {
        return converted;
      }
      made.physical_tile = tile.getPhysicalTile();
      if (release_decoded_) {
        if (const auto behind = progress_.take_behind(); !behind.empty()) {
          release_decoded_(behind);
        }
      }
    }
    return {};
  }

 private:
  Status samples(capnp::List<profile_capnp::CycleSample>::Reader in, std::vector<CycleSample>& out) {
    if (auto charged = charge(in.size(), sizeof(CycleSample)); !charged) {
      return charged;
    }
    out.reserve(in.size());
    for (const auto sample : in) {
      CycleSample& made = out.emplace_back();
      if (auto converted = step(sample.getStep(), made.step); !converted) {
        return converted;
      }
      made.start_cycle = sample.getStartCycle();
      made.end_cycle = sample.getEndCycle();
    }
    return {};
  }

  Status step(profile_capnp::ProfileStep::Reader in, ProfileStep& out) {
    out.local_index = in.getLocalIndex();
    out.phase = in.getPhase();
    out.epoch = in.getEpoch();
    if (auto copied = text(in.getOperation(), out.operation); !copied) {
      return copied;
    }
    const auto raw_kind = static_cast<std::uint16_t>(in.getKind());
    if (raw_kind > LAST_STEP_KIND) {
      return std::unexpected(PackageError(NotInSchema{raw_kind}));
    }
    out.kind = static_cast<ProfileStepKind>(raw_kind);
    if (auto copied = text(in.getKernel(), out.kernel); !copied) {
      return copied;
    }
    const auto metadata = in.getMetadata();
    if (auto charged = charge(metadata.size(), sizeof(ProfileMetadata)); !charged) {
      return charged;
    }
    out.metadata.reserve(metadata.size());
    for (const auto entry : metadata) {
      ProfileMetadata& made = out.metadata.emplace_back();
      if (auto copied = text(entry.getName(), made.name); !copied) {
        return copied;
      }
      if (auto copied = text(entry.getValue(), made.value); !copied) {
        return copied;
      }
    }
    return {};
  }

  Status text(capnp::Text::Reader in, std::string& out) {
    const std::string_view bytes(in.begin(), in.size());
    if (!zelk_text::is_ascii(bytes)) {
      if (auto valid = validate_utf8(bytes); !valid) {
        return std::unexpected(PackageError(valid.error()));
      }
    }
    if (release_decoded_) {
      progress_.saw_text(in);
    }
    if (in.size() > INLINE_TEXT_BYTES) {
      if (auto charged = charge(1, in.size() + 1); !charged) {
        return charged;
      }
    }
    out.assign(in.begin(), in.size());
    return {};
  }

  Status charge(std::size_t count, std::size_t item_bytes) {
    if (budget_.charge(count, item_bytes)) {
      return {};
    }
    return std::unexpected(
        PackageError(CapnpError{CapnpErrorKind::Overloaded,
                                fmt::format("the report would need more than {} bytes of memory", budget_.limit()),
                                {},
                                0}));
  }

  ReportMemoryBudget& budget_;
  const ReleaseDecoded& release_decoded_;
  Progress progress_;
};

std::expected<ProfileReport, PackageError> decode_root(capnp::MessageReader& message, ReportMemoryBudget& budget,
                                                       const ReleaseDecoded& release_decoded) {
  const auto root = message.getRoot<profile_capnp::Profile>();
  const std::uint32_t version = root.getSchemaVersion();
  if (version < OLDEST_SCHEMA_VERSION || version > NEWEST_SCHEMA_VERSION) {
    return std::unexpected(PackageError::Invalid{fmt::format("unsupported profile schema version {}", version)});
  }
  ProfileReport report;
  if (auto converted = Decoder(budget, release_decoded).tiles(root.getTiles(), report.tiles); !converted) {
    return std::unexpected(std::move(converted.error()));
  }
  report.clock_hz = root.getClockHz();
  return report;
}

}  // namespace

ReportMemoryBudget ReportMemoryBudget::physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return ReportMemoryBudget(std::numeric_limits<std::size_t>::max());
  }
  return ReportMemoryBudget(static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size));
}

bool ReportMemoryBudget::charge(std::size_t count, std::size_t item_bytes) {
  if (item_bytes != 0 && count > left_ / item_bytes) {
    return false;
  }
  left_ -= count * item_bytes;
  return true;
}

std::expected<ProfileReport, PackageError> decode_profile(capnp::MessageReader& message, ReportMemoryBudget budget,
                                                          const ReleaseDecoded& release_decoded) {
  try {
    return decode_root(message, budget, release_decoded);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError(capnp_error_from(exception)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        PackageError(CapnpError{CapnpErrorKind::Overloaded, "out of memory while building the report", {}, 0}));
  }
}

}  // namespace zelk_package
