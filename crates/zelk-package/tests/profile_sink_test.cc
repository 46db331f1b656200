// Decoding into a sink: the calls a sink gets, and that they carry what the
// owned report holds, or fail as ProfileReport::read fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile_fixture.h"
#include "zelk/package/profile_message.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {
namespace {

using testing::Bytes;
using testing::stream_of;

using testing::RecordingSink;

// Pins the exact call sequence: a start, then for each tile a begin, its samples and an end, and
// one finish after the last tile.
TEST(ProfileSink, GetsEveryTileAndSampleInOrderWithWhatTheReportHolds) {
  RecordingSink sink;
  ASSERT_TRUE(read_profile_into(stream_of(testing::encode(testing::sample_report(), 2)), sink));
  // A tile opens with its index and its sample count, and its physical number comes with the end
  // call. The third tile has no samples and still gets both calls: "tile 2 of 0", then "end 1471".
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{"start v2", "tile 0 of 2", "sample", "sample", "end 64", "tile 1 of 2", "sample",
                                      "sample", "end 3", "tile 2 of 0", "end 1471", "finish"}));
  EXPECT_EQ(sink.tiles_first, (std::vector<std::uint32_t>{64, 3, 1471}));
  EXPECT_EQ(sink.rebuilt, testing::sample_report());
}

TEST(ProfileSink, AReportReplaysWithTheCallsItsReadMade) {
  RecordingSink read;
  ASSERT_TRUE(read_profile_into(stream_of(testing::encode(testing::sample_report(), 2)), read));
  RecordingSink replayed;
  replay_report(testing::sample_report(), replayed);
  std::vector<std::string> expected = read.calls;
  expected.front() = "start v0";  // a report keeps no schema version
  EXPECT_EQ(replayed.calls, expected);
  EXPECT_EQ(replayed.tiles_first, read.tiles_first);
  EXPECT_EQ(replayed.rebuilt, testing::sample_report());
}

TEST(ProfileMessage, IsReadOnceWithTheStreamReleasedAndDecodesAsOftenAsAsked) {
  const auto log = std::make_shared<testing::StreamLog>();
  // The sixteen 0xFF bytes stand behind the message, so a read that went past its end would show
  // in the logged position.
  const Bytes bytes = testing::concat(testing::encode(testing::sample_report()), Bytes(16, std::byte{0xFF}));
  auto message = ProfileMessage::read(std::make_unique<testing::TrackingStream>(bytes, log));
  ASSERT_TRUE(message) << message.error().diagnostic();
  // The message took ownership of the stream. The shared log outlives it and can tell that it was
  // already gone before any decoding.
  EXPECT_TRUE(log->destroyed);
  EXPECT_EQ(log->position, bytes.size() - 16) << "the bytes after the message stay unread";
  // Each round has a fresh sink, so the second proves that decoding leaves the message as it was.
  for (int round = 0; round < 2; ++round) {
    RecordingSink sink;
    ASSERT_TRUE(message->decode_into(sink));
    EXPECT_EQ(sink.rebuilt, testing::sample_report());
    EXPECT_EQ(sink.calls.back(), "finish");
  }
}

TEST(ProfileSink, FailsWithTheErrorTheReportWouldGiveAndNeverFinishes) {
  // No bytes at all, schema version 4, a step kind of 9 where the schema has 0 to 3, and a
  // replaced kernel text.
  const std::vector<Bytes> failing = {
      {},
      testing::encode(testing::sample_report(), 4),
      testing::mutated([](testing::Root r) { testing::set_kind(testing::step_of(r, 1, 1), 9); }),
      testing::mutated([](testing::Root r) { testing::step_of(r, 0, 1).setKernel(testing::C3_28); }),
  };
  for (const Bytes& bytes : failing) {
    const auto report = testing::read_bytes(bytes);
    ASSERT_FALSE(report);
    SCOPED_TRACE(report.error().diagnostic());
    RecordingSink sink;
    const auto read = read_profile_into(stream_of(bytes), sink);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().diagnostic(), report.error().diagnostic());
    // A failure may come before the first call or after several, so either an empty list or one
    // that stops short of "finish" is right.
    EXPECT_TRUE(sink.calls.empty() || sink.calls.back() != "finish");

    // Framed first, decoded later: the error is the same, from one step or the other.
    auto message = ProfileMessage::read(stream_of(bytes));
    RecordingSink later;
    // When framing failed, its error stands in as the decoding result, so both paths end in one
    // comparison.
    const auto decoded = message ? message->decode_into(later) : std::unexpected(message.error());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().diagnostic(), report.error().diagnostic());
    EXPECT_TRUE(later.calls.empty() || later.calls.back() != "finish");
  }
}

}  // namespace
}  // namespace zelk_package
