#include "profile_decoder.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "profile.capnp.h"
#include "utf8_validation.h"
#include "zelk/text/utf8.h"

namespace zelk_package {
namespace {

using Status = std::expected<void, PackageError>;
using Tiles = capnp::List<profile_capnp::TileProfile>::Reader;

constexpr std::uint32_t OLDEST_SCHEMA_VERSION = 1;
constexpr std::uint32_t NEWEST_SCHEMA_VERSION = 3;
constexpr std::uint16_t LAST_STEP_KIND = 3;  // ProfileStepKind::Idle
// Texts up to this length live inside std::string (libstdc++'s small-string
// buffer) and cost the report nothing beyond the string itself.
constexpr std::size_t INLINE_TEXT_BYTES = 15;

// What the heap takes for `bytes`: glibc's chunk of the request and its
// 8-byte header, in steps of 16 bytes.
constexpr std::uint64_t heap_bytes(std::uint64_t bytes) { return (bytes + 8 + 15) / 16 * 16; }

std::uint32_t physical_tile_at(const void* list, std::size_t index) {
  return (*static_cast<const Tiles*>(list))[static_cast<unsigned>(index)].getPhysicalTile();
}

class Walk {
 public:
  Walk(ReportMemoryBudget& budget, ProfileSink& sink) : budget_(budget), sink_(sink) {}

  Status profile(profile_capnp::Profile::Reader root) {
    const std::uint32_t version = root.getSchemaVersion();
    if (version < OLDEST_SCHEMA_VERSION || version > NEWEST_SCHEMA_VERSION) {
      return std::unexpected(PackageError::Invalid{fmt::format("unsupported profile schema version {}", version)});
    }
    const Tiles tiles = root.getTiles();
    if (auto charged = charge(tiles.size(), sizeof(TileProfile)); !charged) {
      return charged;
    }
    // The clock is a plain number: reading it before the tiles, for sinks that
    // scale cycles by it, changes no outcome.
    sink_.start(ProfileStart{version, root.getClockHz(), TileNumbers(&tiles, tiles.size(), physical_tile_at)});
    std::size_t index = 0;
    for (const auto tile : tiles) {
      if (auto converted = this->tile(index++, tile); !converted) {
        return converted;
      }
    }
    sink_.finish();
    return {};
  }

 private:
  Status tile(std::size_t index, profile_capnp::TileProfile::Reader in) {
    const auto samples = in.getSamples();
    if (auto charged = charge(samples.size(), sizeof(CycleSample)); !charged) {
      return charged;
    }
    sink_.start_tile(index, samples.size());
    for (const auto sample : samples) {
      if (auto converted = this->sample(sample); !converted) {
        return converted;
      }
    }
    sink_.end_tile(in.getPhysicalTile());
    return {};
  }

  Status sample(profile_capnp::CycleSample::Reader in) {
    const auto step = in.getStep();
    SampleView out;
    out.step.local_index = step.getLocalIndex();
    out.step.phase = step.getPhase();
    out.step.epoch = step.getEpoch();
    if (auto read = text(step.getOperation(), out.step.operation); !read) {
      return read;
    }
    const auto raw_kind = static_cast<std::uint16_t>(step.getKind());
    if (raw_kind > LAST_STEP_KIND) {
      return std::unexpected(PackageError(NotInSchema{raw_kind}));
    }
    out.step.kind = static_cast<ProfileStepKind>(raw_kind);
    if (auto read = text(step.getKernel(), out.step.kernel); !read) {
      return read;
    }
    const auto metadata = step.getMetadata();
    if (auto charged = charge(metadata.size(), sizeof(ProfileMetadata)); !charged) {
      return charged;
    }
    // Reused from sample to sample: after the first few, no allocation.
    metadata_.resize(metadata.size());
    for (unsigned i = 0; i < metadata.size(); ++i) {
      const auto entry = metadata[i];
      if (auto read = text(entry.getName(), metadata_[i].name); !read) {
        return read;
      }
      if (auto read = text(entry.getValue(), metadata_[i].value); !read) {
        return read;
      }
    }
    out.step.metadata = metadata_;
    out.start_cycle = in.getStartCycle();
    out.end_cycle = in.getEndCycle();
    sink_.sample(out);
    return {};
  }

  Status text(capnp::Text::Reader in, std::string_view& out) {
    const std::string_view bytes(in.begin(), in.size());
    if (!zelk_text::is_ascii(bytes)) {
      if (auto valid = validate_utf8(bytes); !valid) {
        return std::unexpected(PackageError(valid.error()));
      }
    }
    if (in.size() > INLINE_TEXT_BYTES) {
      if (auto charged = charge(1, heap_bytes(in.size() + 1)); !charged) {
        return charged;
      }
    }
    out = std::string_view(in.begin(), in.size());
    return {};
  }

  Status charge(std::uint64_t count, std::uint64_t item_bytes) {
    if (budget_.charge(count, item_bytes)) {
      return {};
    }
    CapnpError error;
    error.kind = CapnpErrorKind::Overloaded;
    error.extra = budget_.exhausted();
    return std::unexpected(PackageError(std::move(error)));
  }

  ReportMemoryBudget& budget_;
  ProfileSink& sink_;
  std::vector<MetadataView> metadata_;
};

}  // namespace

std::expected<void, PackageError> decode_profile(capnp::MessageReader& message, ReportMemoryBudget& budget,
                                                 ProfileSink& sink) {
  return Walk(budget, sink).profile(message.getRoot<profile_capnp::Profile>());
}

}  // namespace zelk_package
