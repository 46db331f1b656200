#include "profile_decoder.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "generic_walk.h"
#include "profile.capnp.h"
#include "walk_checks.h"
#include "wire_pointers.h"

namespace zelk_package {
namespace {

using wire::Shape;

// Sizes of the schema's structs: data words, then pointers.
constexpr std::uint16_t PROFILE_DATA = 2, PROFILE_POINTERS = 1;
constexpr std::uint16_t TILE_DATA = 1, TILE_POINTERS = 1;
constexpr std::uint16_t SAMPLE_DATA = 1, SAMPLE_POINTERS = 1;
constexpr std::uint16_t STEP_DATA = 2, STEP_POINTERS = 3;
constexpr std::uint16_t ENTRY_DATA = 0, ENTRY_POINTERS = 2;

std::uint32_t physical_tile_at(const void* numbers, std::size_t index) {
  return (*static_cast<const std::vector<std::uint32_t>*>(numbers))[index];
}

// The helpers marked always_inline run several times for every sample;
// inlined into the walk's loop they cost a few instructions each.
class DirectWalk {
  // How far the walk got with an element: Read, or the generated readers must
  // read it, or reading failed (failure_ says why).
  enum class Got : std::uint8_t { Read, Generic, Failed };

 public:
  DirectWalk(MessageWords& words, ReportMemoryBudget& budget, ProfileSink& sink)
      : words_(words), size_(words.segment_words()), checks_(budget), sink_(sink), generic_(checks_, sink, metadata_) {}

  WalkStatus profile() {
    const std::byte* root_pointer = nullptr;
    if (const Got got = fetch(Window::Tiles, 0, 1, root_pointer); got != Got::Read) {
      return got == Got::Failed ? failed() : generic_profile();
    }
    wire::Struct root;
    const std::byte* root_words = nullptr;
    if (wire::struct_pointer(wire::load64(root_pointer), 0, PROFILE_DATA, PROFILE_POINTERS, root) != Shape::Read) {
      return generic_profile();
    }
    if (const Got got = fetch(Window::Tiles, root.data, root.words, root_words); got != Got::Read) {
      return got == Got::Failed ? failed() : generic_profile();
    }
    const std::uint32_t version = wire::load32(root_words);
    const std::uint64_t clock_hz = wire::load64(root_words + 8);
    const std::uint64_t tiles_word = wire::load64(root_words + (root.pointers - root.data) * 8);
    words_.release(Window::Tiles);
    wire::StructList tiles;
    if (const Got got = list(Window::Tiles, tiles_word, root.pointers, TILE_DATA, TILE_POINTERS, tiles);
        got != Got::Read) {
      return got == Got::Failed ? failed() : generic_profile();
    }
    if (auto accepted = WalkChecks::version(version); !accepted) {
      return accepted;
    }
    if (auto charged = checks_.charge(tiles.size, sizeof(TileProfile)); !charged) {
      return charged;
    }
    // Read before start(), which may ask for any of them and cannot be told
    // that a read failed.
    // (The list's elements lie in the segment: no element is Generic.)
    std::vector<std::uint32_t> physical_tiles(tiles.size);
    for (std::uint32_t index = 0; index < tiles.size; ++index) {
      const std::byte* tile = nullptr;
      if (const Got got = fetch(Window::Tiles, tiles.first + index * tiles.stride, 1, tile); got != Got::Read) {
        return got == Got::Failed ? failed() : generic_profile();
      }
      physical_tiles[index] = wire::load32(tile);
      words_.release(Window::Tiles);
    }
    sink_.start(ProfileStart{version, clock_hz, TileNumbers(&physical_tiles, tiles.size, physical_tile_at)});
    for (std::uint32_t index = 0; index < tiles.size; ++index) {
      if (auto converted = tile(index, tiles.first + index * tiles.stride + tiles.data_words, physical_tiles[index]);
          !converted) {
        return converted;
      }
    }
    sink_.finish();
    return {};
  }

 private:
  WalkStatus tile(std::uint32_t index, std::uint64_t samples_at, std::uint32_t physical_tile) {
    const std::byte* pointer = nullptr;
    if (const Got got = fetch(Window::Tiles, samples_at, 1, pointer); got != Got::Read) {
      return got == Got::Failed ? failed() : generic_tile(index);
    }
    const std::uint64_t samples_word = wire::load64(pointer);
    words_.release(Window::Tiles);
    wire::StructList samples;
    if (const Got got = list(Window::Samples, samples_word, samples_at, SAMPLE_DATA, SAMPLE_POINTERS, samples);
        got != Got::Read) {
      return got == Got::Failed ? failed() : generic_tile(index);
    }
    if (auto charged = checks_.charge(samples.size, sizeof(CycleSample)); !charged) {
      return charged;
    }
    sink_.start_tile(index, samples.size);
    generic_samples_.reset();
    for (std::uint32_t i = 0; i < samples.size; ++i) {
      // The sample's cycles and its step pointer, the words between them too.
      const std::uint64_t sample = samples.first + i * samples.stride;
      const std::byte* words = nullptr;
      MessageWords::View view = words_.view(Window::Samples);
      Got got = fetch(Window::Samples, view, sample, samples.data_words + 1, words);
      std::uint32_t start_cycle = 0;
      std::uint32_t end_cycle = 0;
      if (got == Got::Read) {
        start_cycle = wire::load32(words);
        end_cycle = wire::load32(words + 4);
        const std::uint64_t step_word = wire::load64(words + std::uint64_t{samples.data_words} * 8);
        words_.release(Window::Samples);
        got = step(step_word, sample + samples.data_words);
        words_.release(Window::Steps);
      }
      if (got == Got::Failed) {
        return failed();
      }
      if (got == Got::Generic) {
        if (auto read = generic_sample(index, i); !read) {
          return read;
        }
        continue;
      }
      sample_.start_cycle = start_cycle;
      sample_.end_cycle = end_cycle;
      sink_.sample(sample_);
    }
    sink_.end_tile(physical_tile);
    return {};
  }

  // The step of a sample into sample_. First every pointer of the step, with
  // nothing charged, so that one the generated readers must take sends the
  // whole sample there. A step whose texts are all ASCII, whose kind is known
  // and whose charges fit all at once then passes every check; any other is
  // checked one check at a time in the generic walk's order, to fail where
  // that walk fails.
  Got step(std::uint64_t step_word, std::uint64_t step_at) {
    MessageWords::View view = words_.view(Window::Steps);
    StepView& out = sample_.step;
    wire::Struct step;
    const Shape step_shape = wire::struct_pointer(step_word, step_at, STEP_DATA, STEP_POINTERS, step);
    if (step_shape == Shape::Other) {
      return Got::Generic;
    }
    if (step_shape == Shape::Null) {
      out = StepView{};
    }
    std::uint16_t raw_kind = 0;
    std::uint64_t seen = 0;
    std::uint64_t cost = 0;
    std::uint32_t entries = 0;
    if (step_shape == Shape::Read) {
      const std::byte* words = nullptr;
      if (const Got got = fetch(Window::Steps, view, step.data, step.words, words); got != Got::Read) {
        return got;
      }
      out.local_index = wire::load32(words);
      out.phase = wire::load32(words + 4);
      out.epoch = wire::load32(words + 8);
      raw_kind = wire::load16(words + 12);
      const std::byte* pointers = words + (step.pointers - step.data) * 8;
      const std::uint64_t kernel_word = wire::load64(pointers + 8);
      const std::uint64_t metadata_word = wire::load64(pointers + 16);
      if (const Got got = text(view, wire::load64(pointers), step.pointers, out.operation, seen, cost);
          got != Got::Read) {
        return got;
      }
      if (const Got got = text(view, kernel_word, step.pointers + 1, out.kernel, seen, cost); got != Got::Read) {
        return got;
      }
      if (const Got got = entries_of(view, metadata_word, step.pointers + 2, entries, seen, cost); got != Got::Read) {
        return got;
      }
      cost += std::uint64_t{entries} * sizeof(ProfileMetadata);
    }
    out.metadata = std::span<const MetadataView>(metadata_.data(), entries);
    if (wire::ascii(seen) && WalkChecks::known_kind(raw_kind) && checks_.charge_together(cost)) {
      out.kind = static_cast<ProfileStepKind>(raw_kind);
    } else if (auto checked = check_one_by_one(out, raw_kind); !checked) {
      failure_ = std::move(checked.error());
      return Got::Failed;
    }
    return Got::Read;
  }

  // The metadata entries that the pointer `word` at `at` names into
  // metadata_, null or not; their count in `entries`.
  [[gnu::always_inline]] Got entries_of(MessageWords::View& view, std::uint64_t word, std::uint64_t at,
                                        std::uint32_t& entries, std::uint64_t& seen, std::uint64_t& cost) {
    wire::StructList metadata;
    if (const Got got = list(Window::Steps, view, word, at, ENTRY_DATA, ENTRY_POINTERS, metadata); got != Got::Read) {
      return got;
    }
    entries = metadata.size;
    if (entries == 0) {
      return Got::Read;
    }
    if (metadata_.size() < entries) {
      metadata_.resize(entries);
    }
    const std::byte* list_words = nullptr;
    if (const Got got =
            fetch(Window::Steps, view, metadata.first, std::uint64_t{entries} * metadata.stride, list_words);
        got != Got::Read) {
      return got;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint64_t entry = metadata.first + std::uint64_t{i} * metadata.stride + metadata.data_words;
      const std::byte* entry_words = list_words + (entry - metadata.first) * 8;
      const std::uint64_t value_word = wire::load64(entry_words + 8);
      if (const Got got = text(view, wire::load64(entry_words), entry, metadata_[i].name, seen, cost);
          got != Got::Read) {
        return got;
      }
      if (const Got got = text(view, value_word, entry + 1, metadata_[i].value, seen, cost); got != Got::Read) {
        return got;
      }
    }
    return Got::Read;
  }

  // The text that the pointer `word` at `at` names, null or not, its words
  // ORed into `seen` and its charge added to `cost`.
  [[gnu::always_inline]] Got text(MessageWords::View& view, std::uint64_t word, std::uint64_t at, std::string_view& out,
                                  std::uint64_t& seen, std::uint64_t& cost) {
    wire::TextWords where;
    const Shape shape = wire::text_pointer(word, at, where);
    if (shape != Shape::Read) {
      out = {};
      return shape == Shape::Null ? Got::Read : Got::Generic;
    }
    const std::byte* words = nullptr;
    if (const Got got = fetch(Window::Steps, view, where.first, where.words(), words); got != Got::Read) {
      return got;
    }
    if (!wire::text_view(words, where, out, seen)) {
      return Got::Generic;
    }
    cost += WalkChecks::text_cost(out.size());
    return Got::Read;
  }

  // The list of structs that the pointer `word` at `at` names, null or not,
  // its tag read through `window`.
  Got list(Window window, std::uint64_t word, std::uint64_t at, std::uint16_t data_words, std::uint16_t pointer_count,
           wire::StructList& out) {
    MessageWords::View view = words_.view(window);
    return list(window, view, word, at, data_words, pointer_count, out);
  }
  [[gnu::always_inline]] Got list(Window window, MessageWords::View& view, std::uint64_t word, std::uint64_t at,
                                  std::uint16_t data_words, std::uint16_t pointer_count, wire::StructList& out) {
    out = {};
    wire::ListWords where;
    const Shape shape = wire::struct_list_pointer(word, at, size_, where);
    if (shape != Shape::Read) {
      return shape == Shape::Null ? Got::Read : Got::Generic;
    }
    const std::byte* tag = nullptr;
    if (const Got got = fetch(window, view, where.tag, 1, tag); got != Got::Read) {
      return got;
    }
    return wire::struct_list_tag(wire::load64(tag), where, data_words, pointer_count, out) == Shape::Read
               ? Got::Read
               : Got::Generic;
  }

  // The generic walk's checks of a step, in its order.
  WalkStatus check_one_by_one(StepView& step, std::uint16_t raw_kind) {
    if (auto read = checks_.text(step.operation, false); !read) {
      return read;
    }
    if (auto known = WalkChecks::kind(raw_kind, step.kind); !known) {
      return known;
    }
    if (auto read = checks_.text(step.kernel, false); !read) {
      return read;
    }
    if (auto charged = checks_.charge(step.metadata.size(), sizeof(ProfileMetadata)); !charged) {
      return charged;
    }
    for (const MetadataView& entry : step.metadata) {
      if (auto read = checks_.text(entry.name, false); !read) {
        return read;
      }
      if (auto read = checks_.text(entry.value, false); !read) {
        return read;
      }
    }
    return {};
  }

  // Words [first, first + count) of the segment into `out`, through `window`
  // or, when it cannot give them, from the whole message, read first; Generic
  // when they do not lie in the segment (which the generated readers refuse).
  Got fetch(Window window, std::uint64_t first, std::uint64_t count, const std::byte*& out) {
    MessageWords::View view = words_.view(window);
    return fetch(window, view, first, count, out);
  }

  // The same, looking first in `view`, the window's current buffer as the
  // walk last saw it, which is the window's own again afterwards.
  [[gnu::always_inline]] Got fetch(Window window, MessageWords::View& view, std::uint64_t first, std::uint64_t count,
                                   const std::byte*& out) {
    out = view.find(first, count);
    if (out != nullptr) {
      return Got::Read;
    }
    out = words_.get(window, first, count);
    const Got got = out != nullptr ? Got::Read : fetch_whole(window, first, count, out);
    view = words_.view(window);
    return got;
  }

  Got fetch_whole(Window window, std::uint64_t first, std::uint64_t count, const std::byte*& out) {
    if (!wire::inside(size_, first, count)) {
      return Got::Generic;
    }
    if (auto whole = words_.whole(); !whole) {
      failure_ = std::move(whole.error());
      return Got::Failed;
    }
    out = words_.get(window, first, count);
    return Got::Read;
  }

  WalkStatus failed() { return std::unexpected(std::move(*failure_)); }

  // The generated readers, over the whole message.
  std::expected<profile_capnp::Profile::Reader, PackageError> generic_root() {
    auto whole = words_.whole();
    if (!whole) {
      return std::unexpected(std::move(whole.error()));
    }
    return (*whole)->getRoot<profile_capnp::Profile>();
  }

  WalkStatus generic_profile() {
    const auto root = generic_root();
    if (!root) return std::unexpected(root.error());
    return generic_.profile(*root);
  }

  WalkStatus generic_tile(std::uint32_t index) {
    const auto root = generic_root();
    if (!root) return std::unexpected(root.error());
    return generic_.tile(index, root->getTiles()[index]);
  }

  WalkStatus generic_sample(std::uint32_t tile, std::uint32_t index) {
    if (!generic_samples_) {
      const auto root = generic_root();
      if (!root) return std::unexpected(root.error());
      generic_samples_ = root->getTiles()[tile].getSamples();
    }
    return generic_.sample((*generic_samples_)[index]);
  }

  MessageWords& words_;
  const std::uint64_t size_;
  WalkChecks checks_;
  ProfileSink& sink_;
  std::vector<MetadataView> metadata_;
  GenericWalk generic_;
  // The sample being read, handed to the sink once read.
  SampleView sample_;
  std::optional<PackageError> failure_;
  // The current tile's samples through the generated readers, once one of
  // them was handed there.
  std::optional<capnp::List<profile_capnp::CycleSample>::Reader> generic_samples_;
};

}  // namespace

std::expected<void, PackageError> decode_profile(MessageWords& words, ReportMemoryBudget& budget, ProfileSink& sink) {
  return DirectWalk(words, budget, sink).profile();
}

std::expected<void, PackageError> decode_profile_generic(capnp::MessageReader& message, ReportMemoryBudget& budget,
                                                         ProfileSink& sink) {
  WalkChecks checks(budget);
  std::vector<MetadataView> metadata;
  return GenericWalk(checks, sink, metadata).profile(message.getRoot<profile_capnp::Profile>());
}

}  // namespace zelk_package
