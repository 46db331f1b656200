// Decoding: schema versions, null and malformed pointers, texts, step kinds,
// the order in which errors win, and the report's memory budget.
#include <capnp/message.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capnp_error.h"
#include "profile_fixture.h"
#include "read_profile.h"
#include "report_budget.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_report.h"
#include "zelk/package/profile_summary.h"
#include "zelk/package/reader_options.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using testing::C3_28;
using testing::mutated;
using testing::Mutation;
using testing::pointer_of;
using testing::Root;
using testing::set_bytes;
using testing::set_kind;
using testing::step_of;
using testing::stream_of;

// The shape of an expected outcome: the variant, and for Capnp a piece of the
// library's text (its wording belongs to Cap'n Proto).
struct Outcome {
  // Compared with PackageError::tag(). The value 0 stands for the Capnp variant and selects the
  // comparison by fragment.
  std::size_t tag;
  // With tag 0, a piece that must occur in the library's text; with other tags, the complete
  // diagnostic.
  std::string diagnostic_or_fragment;
};

Outcome capnp_containing(std::string fragment) { return {0, std::move(fragment)}; }
// Takes the variant's payload, such as Utf8Error{0, 1}, through its conversion to PackageError, so
// a case states the error and not its wording.
Outcome exact(const PackageError& error) { return {error.tag(), error.diagnostic()}; }

void expect_outcome(const std::expected<ProfileReport, PackageError>& result, const Outcome& outcome) {
  // ASSERT leaves only this helper, not the test that called it, so a loop over cases goes on; the
  // SCOPED_TRACE of the caller tells which case failed.
  ASSERT_FALSE(result.has_value()) << "read succeeded";
  EXPECT_EQ(result.error().tag(), outcome.tag) << result.error().diagnostic();
  // The search for a fragment needs both sides to be Capnp. When the variants differ, the whole
  // diagnostics are compared instead, which fails and prints both.
  if (const auto* capnp = result.error().get_if<PackageError::Capnp>(); capnp && outcome.tag == 0) {
    EXPECT_NE(capnp->error.extra.find(outcome.diagnostic_or_fragment), std::string::npos) << capnp->error.extra;
  } else {
    EXPECT_EQ(result.error().diagnostic(), outcome.diagnostic_or_fragment);
  }
}

std::expected<ProfileReport, PackageError> read(const Bytes& bytes) { return testing::read_bytes(bytes); }

TEST(Decoding, ReadsEveryFieldOfEveryAcceptedSchemaVersion) {
  for (const std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    const auto report = read(testing::encode(testing::sample_report(), version));
    ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
    // The same expected value serves all three versions, because the version is not part of the
    // report.
    EXPECT_EQ(*report, testing::sample_report());
  }
}

TEST(Decoding, RefusesOtherSchemaVersions) {
  // The neighbours of the accepted range 1 to 3, and the largest value the field can hold.
  for (const std::uint32_t version : {0u, 4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(version);
    expect_outcome(read(testing::encode(testing::sample_report(), version)),
                   exact(PackageError::Invalid{"unsupported profile schema version " + std::to_string(version)}));
  }
  // Spelled out as a literal because exact() formats its expectation with the same code as the
  // result, and so would follow a change of wording.
  EXPECT_EQ(read(testing::encode(testing::sample_report(), 4)).error().diagnostic(),
            R"(Invalid("unsupported profile schema version 4"))");
}

TEST(Decoding, NullPointersReadAsEmptyValues) {
  // A null root reads as version 0.
  expect_outcome(read(testing::framed_words({{0}})),
                 exact(PackageError::Invalid{"unsupported profile schema version 0"}));

  // Disowning detaches the list and leaves a null pointer behind. The clock is in the root's data
  // section and must still be read.
  const auto no_tiles = read(mutated([](Root root) { root.disownTiles(); }));
  ASSERT_TRUE(no_tiles.has_value()) << no_tiles.error().diagnostic();
  EXPECT_TRUE(no_tiles->tiles.empty());
  EXPECT_EQ(no_tiles->clock_hz, testing::sample_report().clock_hz);

  const auto no_samples = read(mutated([](Root root) { root.getTiles()[0].disownSamples(); }));
  ASSERT_TRUE(no_samples.has_value()) << no_samples.error().diagnostic();
  EXPECT_TRUE(no_samples->tiles[0].samples.empty());
  EXPECT_EQ(no_samples->tiles[0].physical_tile, 64u);

  // Only the step is lost: the cycles are stored in the sample itself, so the start stays 4000
  // while each field of the step takes its default.
  const auto no_step = read(mutated([](Root root) { root.getTiles()[1].getSamples()[1].disownStep(); }));
  ASSERT_TRUE(no_step.has_value()) << no_step.error().diagnostic();
  const CycleSample& sample = no_step->tiles[1].samples[1];
  EXPECT_EQ(sample.step, ProfileStep{});
  EXPECT_EQ(sample.step.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(sample.start_cycle, testing::sample_report().tiles[1].samples[1].start_cycle);
}

// A struct pointer carries the sizes its writer used, and these need not be those of the reader's
// schema. The step is therefore replaced through its raw pointer by structs of chosen sizes: one
// smaller than the schema's and one larger.
TEST(Decoding, StepsOfOtherSizesReadTheFieldsTheyHold) {
  // Fills what both sizes have: the first data word, with the local index in its low half and the
  // phase in its high half, and pointer 0, the operation.
  auto write_step = [](capnp::AnyStruct::Builder step, std::uint32_t first_word_low, std::uint32_t first_word_high) {
    auto data = step.getDataSection();
    std::memcpy(data.begin(), &first_word_low, 4);
    std::memcpy(data.begin() + 4, &first_word_high, 4);
    step.getPointerSection()[0].setAs<capnp::Text>("op");
  };
  // An older writer: one data word and one pointer. epoch and kind lie beyond
  // it and read as 0 (Exchange); kernel and metadata read as empty.
  const auto shorter = read(mutated(
      [&](Root r) { write_step(pointer_of(r.getTiles()[1].getSamples()[0], 0).initAsAnyStruct(1, 1), 11, 22); }));
  ASSERT_TRUE(shorter.has_value()) << shorter.error().diagnostic();
  EXPECT_EQ(shorter->tiles[1].samples[0].step, (ProfileStep{11, 22, 0, "op", ProfileStepKind::Exchange, "", {}}));

  // A newer writer: more data and pointers than the schema knows; the extra ones are ignored.
  const auto longer = read(mutated([&](Root r) {
    // Four data words and five pointers. Pointers 2 and 3 stay null, so the metadata at pointer 2
    // reads as an empty list.
    auto step = pointer_of(r.getTiles()[1].getSamples()[0], 0).initAsAnyStruct(4, 5);
    write_step(step, 11, 22);
    const std::uint32_t epoch_and_kind[2] = {33, 3};  // kind 3 (Idle) in the low half of bytes 12-15
    // Bytes 8 to 11 become the epoch 33. The 32-bit 3 behind it puts 3 into the 16-bit kind and
    // zero into the two bytes after that, given a little-endian host.
    std::memcpy(step.getDataSection().begin() + 8, epoch_and_kind, 8);
    step.getDataSection()[20] = 0xFF;  // beyond the known fields
    step.getPointerSection()[1].setAs<capnp::Text>("kernel");
    step.getPointerSection()[4].setAs<capnp::Text>("\xFF not UTF-8, and never read");
  }));
  ASSERT_TRUE(longer.has_value()) << longer.error().diagnostic();
  EXPECT_EQ(longer->tiles[1].samples[0].step, (ProfileStep{11, 22, 33, "op", ProfileStepKind::Idle, "kernel", {}}));
}

TEST(Decoding, StepKindsOutsideTheEnumerationFailWithTheirValue) {
  // 4 is the first number past the last kind, Idle = 3, and 65535 is the largest that 16 bits
  // hold.
  for (const std::uint16_t raw : {std::uint16_t{4}, std::uint16_t{7}, std::uint16_t{65535}}) {
    SCOPED_TRACE(raw);
    // The last sample of the last tile with samples: every other sample is valid.
    expect_outcome(read(mutated([raw](Root root) { set_kind(step_of(root, 1, 1), raw); })), exact(NotInSchema{raw}));
  }
  // The other side of the boundary: 3 is still accepted. Sample 0 of tile 0 was written as
  // Exchange, so the new kind can only come from the mutation.
  const auto idle = read(mutated([](Root root) { set_kind(step_of(root, 0, 0), 3); }));
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->tiles[0].samples[0].step.kind, ProfileStepKind::Idle);
}

// A step's pointer 0 is its operation and pointer 1 its kernel. Utf8Error gives the count of valid
// bytes before the fault and the length of the bad sequence, or nullopt when the text ends inside
// a character. "gemm" followed by E2 82 is 4 valid bytes and two thirds of a three-byte character,
// hence {4, nullopt}; "8" followed by FF gives {1, 1}.
TEST(Decoding, TextsMustBeTerminatedByteListsOfUtf8) {
  struct Case {
    std::string name;
    Mutation mutation;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"empty byte list", [](Root r) { set_bytes(pointer_of(step_of(r, 0, 0), 0), {}); },
       capnp_containing("NUL-terminated")},
      {"last byte not zero",
       [](Root r) {
         // No terminator is added to these bytes, so the last one is 'b'. The cases below that use
         // the typed setters do get a terminator and so reach the UTF-8 check.
         set_bytes(pointer_of(step_of(r, 0, 0), 1), {'a', 'b'});
       },
       capnp_containing("NUL-terminated")},
      {"list of 16-bit values", [](Root r) { pointer_of(step_of(r, 0, 0), 0).initAs<capnp::List<std::uint16_t>>(2); },
       capnp_containing("non-bytes")},
      {"struct where text belongs",
       [](Root r) { pointer_of(step_of(r, 0, 0), 1).initAs<profile_capnp::MetadataEntry>(); },
       capnp_containing("non-list")},
      {"operation C3 28", [](Root r) { step_of(r, 0, 0).setOperation(C3_28); }, exact(Utf8Error{0, 1})},
      {"kernel ends inside a character",
       [](Root r) { step_of(r, 0, 0).setKernel(capnp::Text::Reader("gemm\xE2\x82", 6)); },
       exact(Utf8Error{4, std::nullopt})},
      {"metadata value not UTF-8",
       [](Root r) { step_of(r, 0, 0).getMetadata()[1].setValue(capnp::Text::Reader("8\xFF", 2)); },
       exact(Utf8Error{1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(read(mutated(c.mutation)), c.outcome);
  }
}

// Only the last byte of the list counts as terminator. {0} is therefore the empty text, and {'a',
// 0, 'b', 0} is a text of three bytes with a zero in the middle.
TEST(Decoding, TextsKeepZeroBytesAndReadEmptyFromALoneTerminator) {
  const auto report = read(mutated([](Root r) {
    set_bytes(pointer_of(step_of(r, 0, 0), 0), {0});
    set_bytes(pointer_of(step_of(r, 0, 0).getMetadata()[0], 0), {'a', 0, 'b', 0});
  }));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(report->tiles[0].samples[0].step.operation, "");
  EXPECT_EQ(report->tiles[0].samples[0].step.metadata[0].name, std::string("a\0b", 3));
}

TEST(Decoding, PointersOfTheWrongKindOrOutOfBoundsFailWithCapnp) {
  // A struct pointer with offset 0, two data words (version and clock) and one pointer. In the
  // segments below, word 0 is this pointer, words 1 and 2 are the data and word 3 is the tiles
  // pointer.
  const std::uint64_t root_struct = (std::uint64_t{2} << 32) | (std::uint64_t{1} << 48);
  // Packs a list pointer: tag 1 in the low two bits, the offset in the next 30, the element size
  // from bit 32 and the count from bit 35. Shifting the offset as 32 bits keeps a negative one
  // from spilling into the upper half.
  auto list_pointer = [](std::int32_t offset, std::uint64_t element_size, std::uint64_t count) {
    return 1 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) | (element_size << 32) |
           (count << 35);
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string fragment;
  };
  // Each hand-made message has one fault only. list_pointer(0, 2, 8) is eight single bytes, which
  // fit the one word behind the pointer, so just its kind is wrong. An offset of 1000 words leads
  // out of a segment of four. The far pointers, tag 2, name segment 7 where there is only segment
  // 0, or word 500 of a segment of one word.
  const std::vector<Case> cases = {
      {"root is a list", testing::framed_words({{list_pointer(0, 2, 8), 0}}), "non-struct pointer"},
      {"root out of bounds", testing::framed_words({{(0x100 << 2) | root_struct, 1, 0, 0}}), "out-of-bounds"},
      {"tiles out of bounds", testing::framed_words({{root_struct, 1, 0, list_pointer(1000, 7, 2)}}), "out-of-bounds"},
      {"far pointer to a segment that does not exist", testing::framed_words({{2 | (std::uint64_t{7} << 32)}}),
       "far pointer"},
      {"far pointer past the end of its segment", testing::framed_words({{2 | (500 << 3)}}), "far pointer"},
      {"tiles is a struct", mutated([](Root r) { pointer_of(r, 0).initAs<profile_capnp::MetadataEntry>(); }),
       "non-list"},
      {"tiles is a bit list", mutated([](Root r) { pointer_of(r, 0).initAs<capnp::List<bool>>(3); }), "bit list"},
      {"samples is a struct",
       mutated([](Root r) { pointer_of(r.getTiles()[1], 0).initAs<profile_capnp::MetadataEntry>(); }), "non-list"},
      {"step is a list",
       mutated([](Root r) { pointer_of(r.getTiles()[0].getSamples()[1], 0).initAs<capnp::List<std::uint32_t>>(2); }),
       "non-struct"},
      {"metadata is a struct",
       mutated([](Root r) { pointer_of(step_of(r, 1, 0), 2).initAs<profile_capnp::MetadataEntry>(); }), "non-list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(read(c.bytes), capnp_containing(c.fragment));
  }
}

// Each mutation plants two errors, and the expected one is the first in decoding order: the
// version, then tiles and samples by index, and within a step operation, kind, kernel and
// metadata. Both errors differ in kind or value, so the result shows which was met first.
TEST(Decoding, TheEarlierOfTwoErrorsWins) {
  struct Case {
    std::string name;
    Mutation mutation;
    Outcome outcome;
    // Cases that leave this out are written with an accepted version; only the first one sets it,
    // to 9.
    std::uint32_t schema_version = 1;
  };
  const std::vector<Case> cases = {
      {"schema version before tiles", [](Root r) { set_kind(step_of(r, 0, 0), 7); },
       exact(PackageError::Invalid{"unsupported profile schema version 9"}), 9},
      {"tile 0 before tile 1",
       [](Root r) {
         // The fault of tile 0 is in its second sample and that of tile 1 in its first. Decoding
         // that went through sample 0 of every tile first would report the text error instead.
         set_kind(step_of(r, 0, 1), 7);
         step_of(r, 1, 0).setOperation(C3_28);
       },
       exact(NotInSchema{7})},
      {"samples pointer of tile 0 before tile 1",
       [](Root r) {
         pointer_of(r.getTiles()[0], 0).initAs<capnp::List<bool>>(1);
         set_kind(step_of(r, 1, 0), 7);
       },
       capnp_containing("bit list")},
      {"sample 0 before sample 1",
       [](Root r) {
         step_of(r, 0, 0).setOperation(C3_28);
         set_kind(step_of(r, 0, 1), 7);
       },
       exact(Utf8Error{0, 1})},
      {"step pointer before a later sample",
       [](Root r) {
         pointer_of(r.getTiles()[0].getSamples()[0], 0).initAs<capnp::List<std::uint8_t>>(1);
         set_kind(step_of(r, 0, 1), 7);
       },
       capnp_containing("non-struct")},
      {"operation before kind",
       [](Root r) {
         step_of(r, 0, 0).setOperation(C3_28);
         set_kind(step_of(r, 0, 0), 7);
       },
       exact(Utf8Error{0, 1})},
      {"kind before kernel",
       [](Root r) {
         set_kind(step_of(r, 0, 0), 7);
         set_bytes(pointer_of(step_of(r, 0, 0), 1), {'x'});
       },
       exact(NotInSchema{7})},
      {"kernel before metadata",
       [](Root r) {
         set_bytes(pointer_of(step_of(r, 0, 0), 1), {'x'});
         step_of(r, 0, 0).getMetadata()[0].setName(C3_28);
       },
       capnp_containing("NUL-terminated")},
      {"name before value",
       [](Root r) {
         step_of(r, 0, 0).getMetadata()[0].setName(C3_28);
         set_bytes(pointer_of(step_of(r, 0, 0).getMetadata()[0], 1), {'x'});
       },
       exact(Utf8Error{0, 1})},
      {"entry 0 before entry 1",
       [](Root r) {
         // Two valid bytes come before C0, hence Utf8Error{2, 1}. The fault is in the value of
         // entry 0 and the other in the name of entry 1, so reading all names before the values
         // would give a different error.
         step_of(r, 0, 0).getMetadata()[0].setValue(capnp::Text::Reader("0,\xC0", 3));
         step_of(r, 0, 0).getMetadata()[1].setName(C3_28);
       },
       exact(Utf8Error{2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(read(mutated(c.mutation, c.schema_version)), c.outcome);
  }
}

// With the library's count of traversed words out of play, a list reached through many pointers is
// bounded by the report's memory budget, which the tests further down cover.
TEST(ReaderOptions, NoTraversalLimitAndTheDefaultNestingLimit) {
  const capnp::ReaderOptions options = capnp_reader_options();
  EXPECT_EQ(options.traversalLimitInWords, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(options.nestingLimit, 64);
}

TEST(ReaderOptions, NestingDeeperThanTheLimitIsACapnpError) {
  // A profile nests five levels at most, so its reader cannot meet the limit;
  // a struct whose pointer refers to itself shows what the limit does.
  const std::uint64_t root = std::uint64_t{1} << 48;                                       // struct: 0 data, 1 pointer
  // Offsets count from the word after the pointer. This one is word 1, so -1 from word 2 leads
  // back to word 1, and the struct found there consists of this very pointer.
  const std::uint64_t self = (0xFFFFFFFFu << 2 & 0xFFFFFFFFu) | (std::uint64_t{1} << 48);  // offset -1
  const std::uint64_t words[] = {root, self};
  const kj::ArrayPtr<const capnp::word> segment(reinterpret_cast<const capnp::word*>(words), 2);
  capnp::SegmentArrayMessageReader message(kj::arrayPtr(&segment, 1), capnp_reader_options());
  int depth = 0;
  kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] {
    auto node = message.getRoot<capnp::AnyStruct>();
    // The bound of 100 ends the loop even if no limit applied. `depth` grows only after a hop has
    // succeeded, so it holds the number of completed hops when the exception comes.
    for (; depth < 100; ++depth) {
      node = node.getPointerSection()[0].getAs<capnp::AnyStruct>();
    }
  });
  KJ_IF_MAYBE (exception, failure) {
    const CapnpError error = capnp_error_from(*exception);
    EXPECT_EQ(error.kind, CapnpErrorKind::Failed);
    EXPECT_NE(error.extra.find("too deeply-nested"), std::string::npos) << error.extra;
    // Fetching the root uses up one of the 64 levels, which leaves 63 hops; the 64th throws.
    EXPECT_EQ(depth, 63);
  } else {
    FAIL() << "a cycle was followed 100 times";
  }
}

// The diagnostic when the amplification bound is the smaller limit. When the system's headroom
// decides, the text goes on with the share of 3/4 and the name of the limit.
std::string overloaded(std::uint64_t limit) {
  return "Capnp(\"the report would need more than " + std::to_string(limit) + " bytes of memory\")";
}

// Appears word for word in the diagnostics, after "bytes left under".
constexpr std::string_view CGROUP_LIMIT = "the memory cgroup's limit";

// The amplification bound for a message of `bytes` (framing included).
std::uint64_t amplification_bound(const Bytes& bytes) {
  // Holds only for messages of one segment, whose table is two 32-bit numbers. With more segments
  // the table would be longer than the 8 bytes taken off here.
  const std::uint64_t segment_bytes = bytes.size() - 8;  // one segment: one word of table
  return AMPLIFICATION * segment_bytes + AMPLIFICATION_ALLOWANCE;
}

TEST(ReportMemoryBudget, AReportLargerThanItsBudgetFailsAsOverloaded) {
  const Bytes bytes = testing::encode(testing::sample_report());
  // A report may use 3/4 of the headroom: 300 bytes left allow 225.
  const auto refused = read_report(stream_of(bytes), {300, CGROUP_LIMIT});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(),
            "Capnp(\"the report would need more than 225 bytes of memory, 3/4 of "
            "the 300 bytes left under the memory cgroup's limit\")");
  // The message itself is valid, as the read with 1 MiB below shows, so the fault is put on the
  // host and not on the file.
  EXPECT_EQ(refused.error().fault(), Fault::Host);
  EXPECT_TRUE(read_report(stream_of(bytes), {1 << 20, CGROUP_LIMIT}));
}

TEST(ReportMemoryBudget, TheMessageIsCheckedAgainstTheHeadroomBeforeItIsTaken) {
  const Bytes bytes = testing::encode(testing::sample_report());
  const std::uint64_t segment_bytes = bytes.size() - 8;
  for (const auto size_known :
       {zelk_testing::MemoryInputStream::SizeKnown::Yes, zelk_testing::MemoryInputStream::SizeKnown::No}) {
    SCOPED_TRACE(size_known == zelk_testing::MemoryInputStream::SizeKnown::Yes ? "a file" : "a pipe");
    // The headroom is 8 bytes less than the segment alone, so the request is refused whether or
    // not the stream can tell its size.
    const auto refused = read_message(
        std::make_unique<testing::TrackingStream>(bytes, std::make_shared<testing::StreamLog>(), SIZE_MAX, size_known),
        {segment_bytes - 8, CGROUP_LIMIT});
    ASSERT_FALSE(refused);
    // Either way the whole message is asked for at once: it is smaller than a pipe's first buffer.
    const std::uint64_t asked = segment_bytes;
    EXPECT_EQ(refused.error().diagnostic(),
              fmt::format("Capnp(\"reading the message needs {} bytes of memory "
                          "and {} to spare, more than the {} bytes left under the memory cgroup's limit\")",
                          asked, asked / 32, segment_bytes - 8));
  }
  // 1/32 of the message to spare.
  EXPECT_FALSE(read_message(stream_of(bytes), {segment_bytes + segment_bytes / 32 - 1, CGROUP_LIMIT}));
  // The comparison is inclusive: a headroom of exactly the message plus its 32nd part is enough,
  // and the line above shows that one byte less is not.
  EXPECT_TRUE(read_message(stream_of(bytes), {segment_bytes + segment_bytes / 32, CGROUP_LIMIT}));
}

// A root of one data word (the version) whose tiles are `count` elements of
// zero size: 40 bytes, framing included, however many elements it declares.
Bytes zero_size_tiles(std::uint64_t count) {
  // One data word and one pointer. The clock lies beyond that data section and reads as 0.
  const std::uint64_t root_struct = (std::uint64_t{1} << 32) | (std::uint64_t{1} << 48);
  const std::uint64_t tiles = 1 | (std::uint64_t{7} << 32);  // struct list of 0 words after its tag
  // The tag has the form of a struct pointer with the element count in place of the offset. The
  // count must stay below 2^30 to fit those bits; 2^29 - 1 does.
  const std::uint64_t tag = count << 2;                      // `count` elements of 0 data words, 0 pointers
  // Four words and the 8 bytes of the table make the 40 bytes.
  return testing::framed_words({{root_struct, 1, tiles, tag}});
}

TEST(ReportMemoryBudget, ElementsOfZeroSizeAreChargedAtTheirSizeInTheReport) {
  // 2^29 - 1 tiles that take no bytes in the message would take 16 GiB in the
  // report: refused before one of them is decoded, whatever the system allows.
  const Bytes bytes = zero_size_tiles((std::uint64_t{1} << 29) - 1);
  ASSERT_EQ(bytes.size(), 40u);
  // Both system limits must give the same text, the one that names the amplification bound: the
  // smaller of the two limits decides, and here that is the bound even at 64 MiB.
  for (const std::uint64_t system_limit : {std::uint64_t{64} << 20, std::numeric_limits<std::uint64_t>::max()}) {
    const auto refused = read_report(stream_of(bytes), {system_limit, CGROUP_LIMIT});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic(), overloaded(amplification_bound(bytes)));
  }
  // ProfileReport::read applies the same bound.
  const auto refused = ProfileReport::read(stream_of(bytes));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), overloaded(amplification_bound(bytes)));

  // As many as the allowance holds still read, as empty tiles.
  const std::uint64_t fitting = AMPLIFICATION_ALLOWANCE / sizeof(TileProfile);
  const auto report = ProfileReport::read(stream_of(zero_size_tiles(fitting)));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(report->tiles.size(), fitting);
  EXPECT_EQ(report->tiles.back(), TileProfile{});
}

// `tiles` tiles whose samples pointers all point at one list of `samples`
// samples, each with a short step: the list is decoded once per tile.
Bytes shared_samples(unsigned tiles, unsigned samples) {
  // One segment, so that word indices below are offsets in it.
  capnp::MallocMessageBuilder builder(1 << 17, capnp::AllocationStrategy::FIXED_SIZE);
  auto root = builder.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(1);
  auto list = root.initTiles(tiles);
  auto first = list[0].initSamples(samples);
  for (unsigned s = 0; s < samples; ++s) {
    first[s].setStartCycle(s);
    first[s].initStep().setOperation("op");
  }
  for (unsigned t = 0; t < tiles; ++t) {
    // The number is in each tile's own data word, so the tiles can still be told apart once they
    // share their samples.
    list[t].setPhysicalTile(t);
  }
  Bytes bytes = testing::framed(builder);
  // In a second segment, lists would be reached through far pointers, and the offsets computed
  // below would not lead to them.
  EXPECT_EQ(builder.getSegmentsForOutput().size(), 1u);
  // Pointers count their offset in words from the word after themselves: point
  // every tile's samples pointer where the first tile's points.
  auto word = [&](std::size_t index) -> std::uint64_t& {
    // Word `index` of the segment; the first 8 bytes are the table. The reference writes through
    // to `bytes`.
    return *reinterpret_cast<std::uint64_t*>(bytes.data() + 8 + 8 * index);
  };
  // The shift drops the two tag bits and leaves the offset. If the objects follow each other
  // without gaps, the root is at word 1, the tiles pointer at 3, the list's tag at 4 and the first
  // samples pointer at 6.
  const std::size_t root_at = 1 + (static_cast<std::uint32_t>(word(0)) >> 2);
  const std::size_t tiles_pointer_at = root_at + 2;
  const std::size_t tag_at = tiles_pointer_at + 1 + (static_cast<std::uint32_t>(word(tiles_pointer_at)) >> 2);
  const std::size_t first_pointer_at = tag_at + 2;  // each tile: one data word, then its pointer
  const std::size_t target = first_pointer_at + 1 + (static_cast<std::uint32_t>(word(first_pointer_at)) >> 2);
  for (unsigned t = 1; t < tiles; ++t) {
    const std::size_t pointer_at = tag_at + 2 + 2 * t;
    // Cannot be negative, as the samples were allocated after the tiles. With four tiles laid out
    // without gaps the target is word 13: tile 0's pointer at word 6 has offset 6, and tile 1's at
    // word 8 gets 4.
    const auto offset = static_cast<std::uint32_t>(target - (pointer_at + 1));
    // The upper half, with element size and word count, is taken over from the first pointer; only
    // the offset differs. The final 1 marks a list.
    word(pointer_at) = (word(first_pointer_at) & 0xFFFFFFFF00000000u) | (std::uint64_t{offset} << 2) | 1;
  }
  return bytes;
}

TEST(ReportMemoryBudget, ListsSharedAFewTimesReadAndSharedManyTimesAreRefused) {
  const auto few = ProfileReport::read(stream_of(shared_samples(4, 5000)));
  ASSERT_TRUE(few.has_value()) << few.error().diagnostic();
  ASSERT_EQ(few->tiles.size(), 4u);
  for (const TileProfile& tile : few->tiles) {
    ASSERT_EQ(tile.samples.size(), 5000u);
    EXPECT_EQ(tile.samples[4999].start_cycle, 4999u);
    EXPECT_EQ(tile.samples[4999].step.operation, "op");
  }
  EXPECT_EQ(few->tiles[3].physical_tile, 3u);

  // Another 996 tiles add only 16 bytes each to the message, while the decoded samples grow from
  // 20,000 to 5,000,000. The bound follows the size of the message and so hardly moves.
  const Bytes many = shared_samples(1000, 5000);
  const auto refused = ProfileReport::read(stream_of(many));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), overloaded(amplification_bound(many)));
}

TEST(ReportMemoryBudget, TheSystemLimitAppliesWhenItIsTheLeast) {
  const Bytes bytes = shared_samples(4, 5000);
  // 3/4 of 100,000 is 75,000 bytes, less than the amplification bound that let the same message
  // through in the test before, so the diagnostic names the system limit.
  const auto refused = read_report(stream_of(bytes), {100'000, "RLIMIT_AS"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(),
            "Capnp(\"the report would need more than 75000 bytes of memory, 3/4 of "
            "the 100000 bytes left under RLIMIT_AS\")");
}

TEST(ReportMemoryBudget, AStreamingViewIsNotHeldToTheReportsBudget) {
  // What refuses the report lets a view that keeps a few counters read.
  const Bytes bytes = shared_samples(4, 5000);
  const auto message = ProfileMessage::read(stream_of(bytes));
  ASSERT_TRUE(message);
  SummarySink summary;
  // The same sink and message are refused once a headroom is passed, so it is the argument and not
  // the kind of sink that turns the budget on.
  EXPECT_FALSE(decode_message(*message, summary, MemoryHeadroom{100'000, "RLIMIT_AS"}));
  SummarySink streamed;
  const auto read = decode_message(*message, streamed, std::nullopt);
  ASSERT_TRUE(read) << read.error().diagnostic();
  // Four tiles of 5000 samples: the shared list is visited once for each tile.
  EXPECT_EQ(streamed.summary().samples, 20'000u);
}

TEST(ReportMemoryBudget, TheHeadroomCountsWhatTheProcessHasMappedAgainstRlimitAs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve terabytes of address space; a lower RLIMIT_AS would starve them";
#else
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  const MemoryHeadroom before = memory_headroom();
  // The limit is set above what is mapped: what is left is the difference.
  constexpr std::uint64_t ROOM = std::uint64_t{256} << 20;
  // The first field of statm is the size of the whole address space in pages, which is what
  // RLIMIT_AS limits.
  const std::uint64_t mapped = [] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }();
  // Here the limit set below would not lower the present one, and might even exceed what the
  // process is allowed.
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur <= mapped + ROOM) {
    GTEST_SKIP() << "RLIMIT_AS is already low";
  }
  rlimit limited = saved;
  // Only the soft limit changes. The hard limit stays, as an unprivileged process could not raise
  // it again when restoring.
  limited.rlim_cur = mapped + ROOM;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  // Nothing but the measurement runs under the lowered limit; the results are checked after it has
  // been restored.
  const MemoryHeadroom under_limit = memory_headroom();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(under_limit.limit, "RLIMIT_AS");
  EXPECT_LE(under_limit.bytes, ROOM);
  // Memory mapped between the reading of statm and the measurement reduces what is left, so up to
  // 16 MiB of such growth is tolerated.
  EXPECT_GT(under_limit.bytes, ROOM - (std::uint64_t{16} << 20)) << "mapped " << mapped;
  // Asked again after the restore, the headroom must no longer name this limit, so it has to be
  // worked out at each call.
  EXPECT_NE(memory_headroom().limit, "RLIMIT_AS");
  EXPECT_NE(before.bytes, 0u);
#endif
}

}  // namespace
}  // namespace zelk_package
