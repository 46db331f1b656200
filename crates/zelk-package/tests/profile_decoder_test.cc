// The direct walk of a profile (profile_decoder.h) held against the walk
// through the generated readers: on the fuzz corpus, on profiles from model
// values, and on messages made to send it down each of its ways (to the
// generated readers for one element or for good, past the end of a window,
// out of its budget), each decoded from memory and from a file through
// windows of several sizes. The sink must get the same calls, and a failure
// must be the same error.
#include <capnp/message.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capnp_error.h"
#include "message_words.h"
#include "profile_decoder.h"
#include "profile_fixture.h"
#include "report_budget.h"
#include "segment_reader.h"
#include "zelk/package/reader_options.h"
#include "zelk/testing/memory_input_stream.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using testing::RecordingSink;

// What a walk made of a message: the sink's calls and what it rebuilt, or the
// error with the calls made before it.
struct Outcome {
  std::vector<std::string> calls;
  ProfileReport rebuilt;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome_of(const std::expected<void, PackageError>& decoded, RecordingSink sink) {
  return {std::move(sink.calls), std::move(sink.rebuilt), decoded ? "" : decoded.error().diagnostic()};
}

constexpr MemoryHeadroom NO_LIMIT{};

std::optional<MessageSegments> framed_in_memory(const Bytes& bytes) {
  zelk_testing::MemoryInputStream stream(bytes);
  auto segments = read_message_segments(stream, NO_LIMIT, false);
  if (!segments) return std::nullopt;
  return std::move(*segments);
}

Outcome generic(const MessageSegments& segments, ReportMemoryBudget budget) {
  capnp::SegmentArrayMessageReader reader(segments.segments(), capnp_reader_options());
  RecordingSink sink;
  std::expected<void, PackageError> decoded;
  try {
    decoded = decode_profile_generic(reader, budget, sink);
  } catch (const kj::Exception& exception) {
    decoded = std::unexpected(PackageError(capnp_error_from(exception)));
  }
  return outcome_of(decoded, std::move(sink));
}

// The direct walk over `words`; Cap'n Proto's exceptions as generic() has them.
Outcome direct(MessageWords& words, ReportMemoryBudget budget) {
  RecordingSink sink;
  std::expected<void, PackageError> decoded;
  try {
    decoded = decode_profile(words, budget, sink);
  } catch (const kj::Exception& exception) {
    decoded = std::unexpected(PackageError(capnp_error_from(exception)));
  }
  return outcome_of(decoded, std::move(sink));
}

// Window sizes: one word (every element but the smallest is read whole), a
// few words (windows refilled inside one sample), and the tool's own.
constexpr std::size_t WINDOW_SIZES[] = {8, 16, 64, 512, MessageWords::WINDOW_BYTES};

// Budgets: the views' own, and ones that run out at different charges.
std::vector<std::function<ReportMemoryBudget()>> budgets_for(std::uint64_t message_bytes) {
  std::vector<std::function<ReportMemoryBudget()>> budgets = {
      [=] { return ReportMemoryBudget::for_walk(message_bytes); }};
  for (const std::uint64_t bytes : {0, 40, 100, 300, 700, 1500, 3000}) {
    budgets.emplace_back([=] { return ReportMemoryBudget(bytes); });
  }
  return budgets;
}

// Holds the direct walk against the generic one on `bytes`, decoded from
// memory and from a file at `offset` through each window size.
void expect_same_walks(const std::string& name, const Bytes& bytes) {
  SCOPED_TRACE(name);
  const auto segments = framed_in_memory(bytes);
  if (!segments) return;  // framing, which both share, refused it
  const zelk_testing::ScratchDirectory dir;
  const auto path = dir.write("profile.capnp", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileInputStream file(fd);
  const auto in_file = read_message_segments(file, NO_LIMIT, true);
  ASSERT_TRUE(in_file.has_value());
  ASSERT_TRUE(in_file->in_file() || segments->size_in_bytes() == 0);
  for (const auto& budget : budgets_for(segments->size_in_bytes())) {
    const Outcome expected = generic(*segments, budget());
    MessageWords from_memory(segments->segments());
    EXPECT_EQ(direct(from_memory, budget()), expected) << "from memory; " << expected.error;
    if (!in_file->in_file()) continue;
    for (const std::size_t window : WINDOW_SIZES) {
      MessageWords from_file(fd, in_file->file_offset(), in_file->segment_sizes(), window);
      EXPECT_EQ(direct(from_file, budget()), expected)
          << "from a file, windows of " << window << " bytes; " << expected.error;
    }
  }
}

// The schema's structs with other sizes than the schema's, and lists of
// other element sizes where lists of structs belong.
using Root = testing::Root;
std::vector<std::pair<std::string, testing::Mutation>> odd_shapes() {
  using testing::pointer_of;
  using testing::step_of;
  return {
      {"a step smaller than the schema's",
       [](Root r) {
         auto step = pointer_of(r.getTiles()[0].getSamples()[1], 0).initAsAnyStruct(1, 2);
         step.getDataSection()[0] = 7;
       }},
      {"a step larger than the schema's",
       [](Root r) {
         auto step = pointer_of(r.getTiles()[1].getSamples()[0], 0).initAsAnyStruct(3, 4);
         step.getDataSection()[12] = 2;
         step.getPointerSection()[0].setAs<capnp::Text>("larger");
       }},
      {"a step without a size", [](Root r) { pointer_of(r.getTiles()[0].getSamples()[0], 0).initAsAnyStruct(0, 0); }},
      {"samples of one word and no pointer",
       [](Root r) { pointer_of(r.getTiles()[1], 0).initAsListOfAnyStruct(1, 0, 2); }},
      {"samples of no data and one pointer",
       [](Root r) {
         auto samples = pointer_of(r.getTiles()[0], 0).initAsListOfAnyStruct(0, 1, 2);
         samples[1].getPointerSection()[0].initAsAnyStruct(2, 3);
       }},
      {"tiles of no data and one pointer",
       [](Root r) {
         auto tiles = pointer_of(r, 0).initAsListOfAnyStruct(0, 1, 2);
         tiles[0].getPointerSection()[0].initAsListOfAnyStruct(1, 1, 1);
       }},
      {"samples as a list of numbers",
       [](Root r) { pointer_of(r.getTiles()[0], 0).initAs<capnp::List<std::uint32_t>>(3).set(1, 77); }},
      {"tiles as a list of numbers", [](Root r) { pointer_of(r, 0).initAs<capnp::List<std::uint64_t>>(2).set(0, 5); }},
      {"metadata as a list of texts",
       [](Root r) {
         auto texts = pointer_of(step_of(r, 0, 0), 2).initAs<capnp::List<capnp::Text>>(2);
         texts.set(0, "name");
       }},
      {"a text as a list of 16-bit numbers",
       [](Root r) { pointer_of(step_of(r, 1, 1), 1).initAs<capnp::List<std::uint16_t>>(2); }},
      {"a text as a struct", [](Root r) { pointer_of(step_of(r, 0, 1), 0).initAsAnyStruct(1, 0); }},
      {"a text without its zero byte",
       [](Root r) {
         testing::set_bytes(pointer_of(step_of(r, 1, 0), 0), {'a', 'b'});
       }},
      {"an empty byte list as a text", [](Root r) { testing::set_bytes(pointer_of(step_of(r, 0, 0), 1), {}); }},
      {"a zero byte inside a text",
       [](Root r) {
         testing::set_bytes(pointer_of(step_of(r, 0, 0), 0), {'a', 0, 'b', 0});
       }},
      {"a step kind out of range", [](Root r) { testing::set_kind(step_of(r, 1, 1), 4); }},
      {"invalid UTF-8 in a value", [](Root r) { step_of(r, 0, 0).getMetadata()[1].setValue(testing::C3_28); }},
      {"invalid UTF-8 and a kind out of range",
       [](Root r) {
         step_of(r, 1, 0).setKernel(testing::C3_28);
         testing::set_kind(step_of(r, 1, 0), 9);
       }},
      {"a null step, null texts and null metadata",
       [](Root r) {
         r.getTiles()[0].getSamples()[0].disownStep();
         auto step = step_of(r, 1, 1);
         step.disownOperation();
         step.disownKernel();
         step.disownMetadata();
       }},
      {"a null sample list", [](Root r) { r.getTiles()[0].disownSamples(); }},
      {"a null tile list", [](Root r) { r.disownTiles(); }},
  };
}

// A profile of `tiles` tiles of `samples` samples, texts long and short and
// metadata of `entries` entries: many windows' worth.
ProfileReport model_profile(unsigned tiles, unsigned samples, unsigned entries) {
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  for (unsigned t = 0; t < tiles; ++t) {
    TileProfile& tile = report.tiles.emplace_back();
    tile.physical_tile = 1471 - t;
    for (unsigned s = 0; s < samples; ++s) {
      CycleSample& sample = tile.samples.emplace_back();
      sample.step = ProfileStep{s,
                                s / 10,
                                s / 100,
                                s % 3 == 0 ? "gemm.block.mul" : "sync",
                                static_cast<ProfileStepKind>((t + s) % 4),
                                "gemm_block_f32_kernel_name",
                                {}};
      for (unsigned e = 0; e < entries; ++e) {
        sample.step.metadata.push_back({"key" + std::to_string(e), std::string(e % 20, 'v')});
      }
      sample.start_cycle = 100 * s;
      sample.end_cycle = s % 7 == 0 ? 100 * s - 5 : 100 * s + 60;
    }
  }
  return report;
}

Bytes written_by(capnp::MessageBuilder&& builder, const ProfileReport& report) {
  testing::write_profile(builder, report);
  return testing::framed(builder);
}

TEST(ProfileDecoder, TheDirectWalkMatchesTheGeneratedReadersOnTheFuzzCorpus) {
  for (const auto& seed : std::filesystem::directory_iterator(ZELK_FUZZ_CORPUS)) {
    const std::string bytes = zelk_testing::read_file(seed.path());
    expect_same_walks(seed.path().filename().string(),
                      Bytes(reinterpret_cast<const std::byte*>(bytes.data()),
                            reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()));
  }
}

TEST(ProfileDecoder, TheDirectWalkMatchesTheGeneratedReadersOnModelProfiles) {
  for (const std::uint32_t version : {1, 2, 3}) {
    expect_same_walks("sample_report v" + std::to_string(version), testing::encode(testing::sample_report(), version));
  }
  expect_same_walks("a profile of many windows", testing::encode(model_profile(5, 300, 2)));
  expect_same_walks("metadata larger than a window", testing::encode(model_profile(2, 3, 200)));
  expect_same_walks("no tiles", testing::encode(ProfileReport{7, {}}));
  // Cap'n Proto's builder by default starts small and grows: far pointers
  // from segment to segment; with tiny fixed segments, double-far ones too.
  expect_same_walks("segments grown by the builder",
                    written_by(capnp::MallocMessageBuilder(), model_profile(3, 400, 2)));
  expect_same_walks(
      "segments of 16 words",
      written_by(capnp::MallocMessageBuilder(16, capnp::AllocationStrategy::FIXED_SIZE), testing::sample_report()));
}

TEST(ProfileDecoder, TheDirectWalkMatchesTheGeneratedReadersOnOddShapes) {
  for (const auto& [name, mutation] : odd_shapes()) {
    expect_same_walks(name, testing::mutated(mutation));
  }
  // The padding after a text's zero byte, which no text holds, not zero.
  Bytes padded = testing::encode(testing::sample_report());
  const std::string idle("idle\0\0\0\0", 8);
  const auto at = std::search(padded.begin(), padded.end(), reinterpret_cast<const std::byte*>(idle.data()),
                              reinterpret_cast<const std::byte*>(idle.data()) + idle.size());
  ASSERT_NE(at, padded.end());
  at[5] = std::byte{0xFF};
  expect_same_walks("padding after a text that is not zero", padded);

  const std::uint64_t root = (std::uint64_t{2} << 32) | (std::uint64_t{1} << 48);
  const std::uint64_t list_of_structs = 1 | (std::uint64_t{7} << 32);
  const std::vector<std::pair<std::string, std::vector<std::vector<std::uint64_t>>>> hand_made = {
      {"a root past the segment", {{root | (std::uint64_t{40} << 2), 1, 0}}},
      {"a root of one data word", {{(std::uint64_t{1} << 32) | (std::uint64_t{1} << 48), 1, 0}}},
      {"tiles before the segment", {{root, 1, 0, list_of_structs | (0x3FFFFFF0ull << 2)}}},
      {"tiles past the segment", {{root, 1, 0, list_of_structs | (std::uint64_t{64} << 35)}}},
      {"a tile list whose tag is a list", {{root, 1, 0, list_of_structs | (std::uint64_t{2} << 35), 1, 0, 0}}},
      {"more tiles than the list's words",
       {{root, 1, 0, list_of_structs | (std::uint64_t{2} << 35),
         (3 << 2) | (std::uint64_t{1} << 32) | (std::uint64_t{1} << 48), 5, 0}}},
      {"a tile list that is a far pointer", {{root, 1, 0, 2 | (std::uint64_t{1} << 32)}, {0}}},
      {"a root that is a capability", {{3}}},
  };
  for (const auto& [name, segments] : hand_made) {
    expect_same_walks(name, testing::framed_words(segments));
  }
}

}  // namespace
}  // namespace zelk_package
