// Health records: what one holds and reads back, what is refused as not a
// record, and that a record is never seen half written, whatever writes at
// the same time.
#include "zelk/cards/card_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zelk/testing/scratch_directory.h"

namespace zelk_cards {
namespace {

namespace fs = std::filesystem;

// Carries quotes, a line break and a backslash in its messages, so that a round trip proves the
// escaping. It has failures and no reason, the opposite of BY_HAND.
const HealthRecord CHECKED{.health = Health::Unhealthy,
                           .since = "2026-12-18 03:12:05",
                           .set_by = "health check",
                           .failures = {{"all_tile_reduction_works",
                                         "hardware capability \"all-tile reduction graph\" failed with exit status: 1"},
                                        {"direct_multicast_works", "line one\nline two \\ back"}},
                           .reason = {},
                           .version = "0.3.0",
                           .host = "lab-host-3"};
const HealthRecord BY_HAND{.health = Health::Healthy,
                           .since = "2026-12-18 09:40:00",
                           .set_by = "hand",
                           .failures = {},
                           .reason = "reseated the card",
                           .version = "0.3.0",
                           .host = "lab-host-3"};

TEST(HealthRecord, ReadsBackWhatItWritesAndSummarisesIt) {
  for (const HealthRecord& record : {CHECKED, BY_HAND}) {
    const std::string text = record.text();
    EXPECT_EQ(HealthRecord::parse(text), record) << text;
  }
  // Fixes the file format: each failed= line is followed by its own message=, a line break is
  // written as \n, a backslash is doubled, quotes stay as they are, and an empty reason gets no
  // line.
  EXPECT_EQ(CHECKED.text(),
            "health=unhealthy\nsince=2026-12-18 03:12:05\nset_by=health check\n"
            "failed=all_tile_reduction_works\n"
            "message=hardware capability \"all-tile reduction graph\" failed with exit status: 1\n"
            "failed=direct_multicast_works\nmessage=line one\\nline two \\\\ back\n"
            "version=0.3.0\nhost=lab-host-3\n");
  // The summary drops the seconds, so 03:12:05 becomes 03:12, and names the failed checks without
  // their messages.
  EXPECT_EQ(CHECKED.summary(),
            "unhealthy since 2026-12-18 03:12 (health check: all_tile_reduction_works, direct_multicast_works failed)");
  EXPECT_EQ(BY_HAND.summary(), "healthy since 2026-12-18 09:40 (by hand: reseated the card)");
  HealthRecord planted = BY_HAND;
  planted.reason = "\x1b[2J";
  EXPECT_EQ(planted.summary(), R"x("healthy since 2026-12-18 09:40 (by hand: \u{1b}[2J)")x");
}

TEST(HealthRecord, WhatIsNotARecordIsRefusedNamingTheLine) {
  // A missing health= is known only at the end of the text, so that problem carries no line
  // number. An unknown escape such as \q spoils its line, and a last line without its newline
  // counts as cut off even if it reads well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no health= line"},
      {"since=x\n", "no health= line"},
      {"health=sick\n", "line 1: health 'sick' is neither healthy nor unhealthy"},
      {"health=healthy\nhelth=x\n", "line 2: unknown field 'helth'"},
      {"health=healthy\nno equals\n", "line 2: not NAME=VALUE"},
      {"health=healthy\nreason=bad\\q\n", "line 2: not NAME=VALUE"},
      {"health=healthy\nmessage=x\n", "line 2: a message before any failed="},
      {"health=healthy", "line 1: cut off"},
  };
  for (const auto& [text, problem] : cases) {
    const auto parsed = HealthRecord::parse(text);
    // Ends the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), problem) << text;
  }
}

using Read = std::expected<std::optional<HealthRecord>, std::string>;
// A successful read that found no record, which is not the same as an error.
const Read NONE = std::optional<HealthRecord>();

TEST(HealthRecords, AMissingRecordIsUnknownAndABadOneAnErrorNamingItsFile) {
  const zelk_testing::ScratchDirectory scratch;
  // The folder is not created here, so the first read meets a missing one and the first write has
  // to make it.
  const HealthRecords records((scratch.path() / "state").string());
  EXPECT_EQ(records.read(3), NONE) << "no folder yet";
  ASSERT_TRUE(records.write(3, CHECKED).has_value());
  ASSERT_TRUE(records.write(12, BY_HAND).has_value());
  // The modes are checked exactly: under the common umask of 022 a plain mkdir would leave 0755
  // instead of 0777.
  EXPECT_EQ(fs::status(scratch.path() / "state").permissions(), fs::perms(0777));
  EXPECT_EQ(fs::status(records.path_of(3)).permissions(), fs::perms(0644));
  EXPECT_EQ(records.read(3), Read(std::optional(CHECKED)));
  EXPECT_EQ(records.read(4), NONE);
  // Expects the order of the numbers; sorted as file names, card-12 would come before card-3.
  EXPECT_EQ(records.cards_with_records(), (std::vector<std::uint32_t>{3, 12}));

  // Written past the class, as write() takes only a HealthRecord and could not produce this value.
  std::ofstream(records.path_of(5)) << "health=fine\n";
  EXPECT_EQ(records.read(5), Read(std::unexpected(records.path_of(5) +
                                                  ": not a health record: line 1: health 'fine' is neither healthy nor "
                                                  "unhealthy")));
  // Something other than a file in the record's place has to be an error, not a missing record.
  fs::create_directory(records.path_of(6));
  EXPECT_EQ(records.read(6), Read(std::unexpected(records.path_of(6) + ": not a regular file")));
  EXPECT_TRUE(records.write(7, CHECKED).has_value()) << "beside a bad one";

  // No folder can be made under /proc, even by root, so the write fails whoever runs the test. The
  // error names the folder, not the record's file.
  const HealthRecords nowhere("/proc/nonexistent/state");
  const auto refused = nowhere.write(1, CHECKED);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "/proc/nonexistent/state: No such file or directory (os error 2)");
}

// Two suites writing one card's record again and again while a third reads
// it: every read is one whole record or the other, and nothing is left
// beside it.
TEST(HealthRecords, ConcurrentWritersNeverLeaveHalfARecord) {
  const zelk_testing::ScratchDirectory scratch;
  const HealthRecords records(scratch.path().string());
  // Written before the threads start, so that even the first read has to find a record.
  ASSERT_TRUE(records.write(0, CHECKED).has_value());
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  for (const HealthRecord* record : {&CHECKED, &BY_HAND}) {
    // The pointer is captured by value because the loop variable is gone after each round, while
    // the thread runs on.
    writers.emplace_back([&, record] {
      while (!stop) EXPECT_TRUE(records.write(0, *record).has_value());
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const auto read = records.read(0);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_TRUE(**read == CHECKED || **read == BY_HAND);
  }
  stop = true;
  // Joined before the folder is listed, so that no write still under way can add a name of its
  // own.
  for (std::thread& writer : writers) writer.join();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"card-0.health"});
}

}  // namespace
}  // namespace zelk_cards
