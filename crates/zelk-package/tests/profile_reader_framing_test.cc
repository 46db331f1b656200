// Framing: the segment table and the segments, read whole into memory in one
// pass, from streams that know their size (files) and streams that do not (pipes).
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "profile_fixture.h"
#include "zelk/package/profile_report.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using SizeKnown = zelk_testing::MemoryInputStream::SizeKnown;

// The values are copied as they lie in memory, so the words come out little-endian on a
// little-endian host. A segment table built from them starts with the segment count minus one,
// then gives one size per segment in 8-byte words: {1, 4, 4} is 12 bytes and announces two
// segments of four words.
Bytes little_endian_words32(const std::vector<std::uint32_t>& values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

Bytes with_zeros(Bytes bytes, std::size_t zeros) {
  bytes.resize(bytes.size() + zeros);
  return bytes;
}

// An ASSERT that fails in here returns from this helper alone, and the calling test goes on to its
// next case. The null check has to stand before the lines that dereference capnp. Leaving out the
// diagnostic skips that comparison, so a caller can check the reader's text by itself.
void expect_framing_error(const std::expected<ProfileReport, PackageError>& result, const std::string& extra,
                          const std::string& diagnostic = {}) {
  ASSERT_FALSE(result.has_value());
  const auto* capnp = result.error().get_if<PackageError::Capnp>();
  ASSERT_NE(capnp, nullptr) << result.error().diagnostic();
  EXPECT_EQ(capnp->error.kind, CapnpErrorKind::Failed);
  EXPECT_EQ(capnp->error.extra, extra);
  if (!diagnostic.empty()) {
    EXPECT_EQ(result.error().diagnostic(), diagnostic);
  }
}

std::expected<ProfileReport, PackageError> read(const Bytes& bytes) { return testing::read_bytes(bytes); }

// The reader's text, and the sentence the diagnostic shows for it.
TEST(Framing, ShortOrMalformedTablesFailWithTheFramingError) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string extra;
    std::string diagnostic;
  };
  const Bytes message = testing::encode(testing::sample_report());
  // The sample message has one segment, so its table takes 8 bytes (a count word and a size word)
  // and the remainder is what the table declares.
  const std::string segments = std::to_string(message.size() - 8);
  // A table takes 4 bytes for the count and 4 per segment, rounded up to a multiple of 8: two
  // segments need 12, hence 16. The count is the stored word plus one in 32 bits, so 0xFFFFFFFF
  // gives 0 and 511 gives 512. With 0x7FFFFFFF the input holds just 8 bytes, yet the count is the
  // expected complaint, so it must be checked before the table's length. Dropping 9 bytes from the
  // message leaves size - 9, of which 8 are table: size - 17 follow it.
  const std::vector<Case> cases = {
      {"empty input", {}, "premature end of file: the input holds no message", R"(Capnp("the file is empty"))"},
      {"three bytes", Bytes(3),
       "failed to fill the whole buffer: the segment table needs 8 bytes, the input ended after 3",
       R"(Capnp("the file ends after 3 bytes, inside the segment table"))"},
      {"two segments, table cut after 12 of 16 bytes", little_endian_words32({1, 4, 4}),
       "failed to fill the whole buffer: the segment table needs 16 bytes, the input ended after 12",
       R"(Capnp("the file ends after 12 bytes, inside the segment table"))"},
      {"count field 0xFFFFFFFF wraps to zero segments", with_zeros(little_endian_words32({0xFFFFFFFF, 0}), 64),
       "invalid number of segments: 0", R"d(Capnp("the segment table declares 0 segments (1 to 511 can be read)"))d"},
      {"512 segments", with_zeros(little_endian_words32({511, 0}), 4096), "invalid number of segments: 512",
       R"d(Capnp("the segment table declares 512 segments (1 to 511 can be read)"))d"},
      {"count field 0x7FFFFFFF", little_endian_words32({0x7FFFFFFF, 0}), "invalid number of segments: 2147483648",
       R"d(Capnp("the segment table declares 2147483648 segments (1 to 511 can be read)"))d"},
      {"message cut inside its segment", Bytes(message.begin(), message.end() - 9),
       "failed to fill the whole buffer: the segment table declares " + segments +
           " bytes of segments, the input ended after " + std::to_string(message.size() - 17),
       "Capnp(\"the file ends inside the segments: the segment table declares " + segments + " bytes of them, " +
           std::to_string(message.size() - 17) + " follow it\")"},
      {"second segment missing", little_endian_words32({1, 0, 1, 0}),
       "failed to fill the whole buffer: the segment table declares 8 bytes of segments, the input ended after 0",
       R"(Capnp("the file ends inside the segments: the segment table declares 8 bytes of them, 0 follow it"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_framing_error(read(c.bytes), c.extra, c.diagnostic);
  }
}

TEST(Framing, HugeDeclaredSegmentsFailWithoutSettingTheirSizeAside) {
  // One segment of 2^32 - 1 words (32 GiB) in a 16 KiB input.
  const Bytes one_huge = with_zeros(little_endian_words32({0, 0xFFFFFFFF}), 16 * 1024 - 8);
  // 511 segments of 2^32 - 1 words each: 16 TiB declared.
  std::vector<std::uint32_t> table = {510};
  // One count word and 511 sizes make 512 words, or 2048 bytes. That is already a multiple of 8,
  // so the table needs no padding word.
  table.resize(512, 0xFFFFFFFF);
  // The declared sum is 511 * 34359738360 = 17557826301960 bytes, far beyond 32 bits, so it has to
  // be added up in a wider type.
  const Bytes many_huge = with_zeros(little_endian_words32(table), 8);

  // Nothing of the declared size is set aside: for a stream of known size the
  // table is checked against it first, and any other stream's buffer grows
  // only as bytes arrive.
  for (const SizeKnown size_known : {SizeKnown::Yes, SizeKnown::No}) {
    auto read_as = [size_known](const Bytes& bytes) {
      return ProfileReport::read(std::make_unique<testing::TrackingStream>(
          bytes, std::make_shared<testing::StreamLog>(), SIZE_MAX, size_known));
    };
    expect_framing_error(read_as(one_huge),
                         "failed to fill the whole buffer: the segment table declares 34359738360 "
                         "bytes of segments, the input ended after 16376");
    expect_framing_error(read_as(many_huge),
                         "failed to fill the whole buffer: the segment table declares "
                         "17557826301960 bytes of segments, the input ended after 8");
  }
}

TEST(Framing, ReadsEverySegmentOfAMultiSegmentMessage) {
  // Root in segment 0 is a far pointer to a landing pad in segment 1, which
  // holds the Profile: version 2, clock 7, no tiles.
  const std::uint64_t far_to_segment1 = 2 | (std::uint64_t{1} << 32);
  // The two low bits give a pointer's kind: 2 in the far pointer above, whose upper half names
  // segment 1, and 0 here for a struct. This one has offset 0, two data words (from bit 32) and
  // one pointer (from bit 48).
  const std::uint64_t struct_2_data_1_pointer = (std::uint64_t{2} << 32) | (std::uint64_t{1} << 48);
  // Offset 0 puts the struct right behind its landing pad: 2 and 7 are the data words, and the
  // final 0 is a null pointer, which reads as an empty tile list.
  const Bytes bytes = testing::framed_words({{far_to_segment1}, {struct_2_data_1_pointer, 2, 7, 0}});
  const auto report = read(bytes);
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(report->clock_hz, 7u);
  EXPECT_TRUE(report->tiles.empty());
}

// The table itself is well formed and declares zero words. The text of the error is left open;
// what counts is that it is a Capnp error.
TEST(Framing, AnEmptySegmentHasNoRootPointer) {
  const auto result = read(testing::framed_words({{}}));
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().get_if<PackageError::Capnp>(), nullptr) << result.error().diagnostic();
}

TEST(Framing, ShortReadsOfAnySizeGiveTheSameReportWhetherTheSizeIsKnownOrNot) {
  const Bytes bytes = testing::encode(testing::sample_report());
  for (const SizeKnown size_known : {SizeKnown::Yes, SizeKnown::No}) {
    // With a cap of 1 or 3 even the table's first 4-byte word takes several reads, 8 is exactly
    // the table of this message, and 7 and 13 keep reads out of step with the 8-byte words. A
    // reader that took a short read for the end would fail here.
    for (const std::size_t max_read : {1u, 3u, 7u, 8u, 13u}) {
      SCOPED_TRACE(max_read);
      const auto report = ProfileReport::read(std::make_unique<testing::TrackingStream>(
          bytes, std::make_shared<testing::StreamLog>(), max_read, size_known));
      ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
      EXPECT_EQ(*report, testing::sample_report());
    }
  }
}

TEST(Framing, AMessageLargerThanTheFirstBufferOfAPipeGrowsItsBufferAsItArrives) {
  // 3000 tiles with one sample each: several times the 64 KiB that a stream of
  // unknown size starts with, so the buffer grows while the message arrives.
  ProfileReport large;
  large.clock_hz = 5;
  for (std::uint32_t tile = 0; tile < 3000; ++tile) {
    // Distinct tile numbers make a block that is lost or misplaced while the buffer grows show up
    // in the final comparison.
    large.tiles.push_back(TileProfile{tile, {testing::sample_report().tiles[0].samples[1]}});
  }
  const Bytes bytes = testing::encode(large);
  ASSERT_GT(bytes.size(), 4u * 64 * 1024);
  const auto report = ProfileReport::read(
      std::make_unique<testing::TrackingStream>(bytes, std::make_shared<testing::StreamLog>(), 5000, SizeKnown::No));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(*report, large);
}

// A stream whose reads fail with `error` after `good` bytes.
class FailingStream final : public InputStream {
 public:
  FailingStream(Bytes bytes, std::size_t good, std::error_code error, int interruptions = 0)
      : bytes_(std::move(bytes)), good_(good), error_(error), interruptions_(interruptions) {}

  // Interruptions are handed out first and leave the position alone, so a retry continues at the
  // same byte. Once `good` bytes are delivered the stream gives its error, not a count of 0, so
  // that point does not look like the end of the input.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override {
    if (interruptions_ > 0) {
      --interruptions_;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    if (position_ >= good_) {
      return std::unexpected(error_);
    }
    // The check above keeps good_ - position_ over zero, and capping by the bytes left keeps
    // position_ within bytes_, so neither subtraction can wrap.
    const std::size_t count = std::min({buffer.size(), good_ - position_, bytes_.size() - position_});
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  Bytes bytes_;
  std::size_t good_;
  std::error_code error_;
  int interruptions_;
  std::size_t position_ = 0;
};

TEST(FramingReadErrors, ASystemErrorWhileReadingIsACapnpErrorCarryingItsText) {
  const Bytes bytes = testing::encode(testing::sample_report());
  // The error strikes before the first byte, after the table's first word, and 32 bytes into the
  // segment that follows the 8-byte table.
  for (const std::size_t good : {std::size_t{0}, std::size_t{4}, std::size_t{40}}) {
    SCOPED_TRACE(good);
    expect_framing_error(
        ProfileReport::read(std::make_unique<FailingStream>(bytes, good, std::error_code(EIO, std::system_category()))),
        "read error: Input/output error (os error 5)");
  }
}

TEST(FramingReadErrors, AnInterruptedReadIsRetried) {
  const Bytes bytes = testing::encode(testing::sample_report());
  // Three reads are interrupted before data flows. As `good` is the message's full length, one
  // more read after the last byte would yield EIO, so success also shows that the reader stops
  // there.
  const auto report = ProfileReport::read(
      std::make_unique<FailingStream>(bytes, bytes.size(), std::error_code(EIO, std::system_category()), 3));
  ASSERT_TRUE(report.has_value()) << report.error().diagnostic();
  EXPECT_EQ(*report, testing::sample_report());
}

}  // namespace
}  // namespace zelk_package
