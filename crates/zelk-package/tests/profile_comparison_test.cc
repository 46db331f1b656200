// Two profiles side by side, the cycle budget's verdict and its exact message,
// and a baseline that cannot be read.
#include "zelk/package/profile_comparison.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "profile_fixture.h"
#include "zelk/package/error_text.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

// Only the end is set, so the start keeps its default and `cycles` serves as the sample's length:
// four tiles with an end of 1000 add up to the 4000 cycles the messages below quote.
CycleSample sample(ProfileStepKind kind, std::uint32_t cycles) {
  CycleSample s;
  s.step.kind = kind;
  s.end_cycle = cycles;
  return s;
}

// Tiles 0 to 3, each with `exchange` and `compute` cycles and 100 idle ones.
ProfileReport card(std::uint32_t exchange, std::uint32_t compute) {
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    report.tiles.push_back({tile,
                            {sample(ProfileStepKind::Exchange, exchange), sample(ProfileStepKind::Compute, compute),
                             sample(ProfileStepKind::Idle, 100)}});
  }
  return report;
}

// The enum's value is the index, so this relies on `kinds` having one entry per kind in enum
// order. The reference points into `comparison`, which must outlive it.
const KindChange& of(const ProfileComparison& comparison, ProfileStepKind kind) {
  return comparison.kinds[static_cast<std::size_t>(kind)];
}

// A limit of 0 is the tightest used here, and no change still passes it, because a kind has to
// grow beyond the limit to count. Tiles without a change stay out of the top list even though it
// has room for ten.
TEST(ProfileComparison, IdenticalProfilesChangeNothingAndPass) {
  const ProfileTotals totals = profile_totals(card(1000, 500));
  const ProfileComparison same = compare_profiles(totals, totals, 0, 10);
  for (const KindChange& change : same.kinds) {
    EXPECT_EQ(change.change(), 0) << step_kind_name(change.kind);
    EXPECT_FALSE(change.regression);
  }
  EXPECT_TRUE(same.top_tiles.empty());
  EXPECT_TRUE(same.within_budget());
  EXPECT_EQ(cycle_budget_failure(same, "base.capnp"), std::nullopt);
}

// The limit is compared with the growth of a kind's total over all tiles. With exchange at 1011, 4
// x 1011 = 4044 is 44 above 4000, or 1.1 %, which fails a limit of 1 but passes 1.5. Kinds over
// the limit share one message, in enum order and separated by semicolons.
TEST(ProfileComparison, AKindGrownBeyondTheLimitIsARegressionAndOneThatGotFasterIsNot) {
  struct Case {
    std::uint32_t exchange;
    std::uint32_t compute;
    double limit;
    std::optional<std::string> message;
  };
  // The baseline: exchange 4 x 1000, compute 4 x 1000.
  const std::vector<Case> cases = {
      {1010, 1000, 1, std::nullopt},  // +1.0 % exactly: not beyond
      {1011, 1000, 1,
       "cycle budget exceeded: exchange 4044 cycles vs 4000 in the baseline (+1.1 %, limit 1 %); baseline: base.capnp"},
      {1011, 1000, 1.5, std::nullopt},
      {900, 1300, 1,
       "cycle budget exceeded: compute 5200 cycles vs 4000 in the baseline (+30.0 %, limit 1 %); baseline: base.capnp"},
      {2000, 1300, 0.5,
       "cycle budget exceeded: exchange 8000 cycles vs 4000 in the baseline (+100.0 %, limit 0.5 %); compute 5200 "
       "cycles vs 4000 in the baseline (+30.0 %, limit 0.5 %); baseline: base.capnp"},
      {500, 10, 0, std::nullopt},  // faster is never a regression
  };
  const ProfileTotals base = profile_totals(card(1000, 1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.exchange << " " << c.compute << " limit " << c.limit);
    const ProfileComparison comparison =
        compare_profiles(base, profile_totals(card(c.exchange, c.compute)), c.limit, 10);
    // The message and within_budget() are two views of one verdict, so each case checks that a
    // message exists exactly when the budget is broken.
    EXPECT_EQ(cycle_budget_failure(comparison, "base.capnp"), c.message);
    EXPECT_EQ(comparison.within_budget(), !c.message.has_value());
  }
}

// Growth from 0 cycles has no percentage, so percent() is empty and the message says "new". Thirty
// cycles on a single tile are enough to fail, even under a limit of 1000 %.
TEST(ProfileComparison, AKindNewInTheProfileIsARegressionWhateverTheLimit) {
  ProfileReport with_sync = card(1000, 1000);
  with_sync.tiles[2].samples.push_back(sample(ProfileStepKind::Synchronization, 30));
  const ProfileComparison comparison =
      compare_profiles(profile_totals(card(1000, 1000)), profile_totals(with_sync), 1000, 10);
  EXPECT_EQ(of(comparison, ProfileStepKind::Synchronization).percent(), std::nullopt);
  EXPECT_EQ(cycle_budget_failure(comparison, "/lab/base line.capnp"),
            "cycle budget exceeded: synchronization 30 cycles vs 0 in the baseline (new, limit 1000 %); baseline: "
            "/lab/base line.capnp");
  // The path goes into a one-line message: a newline makes it quoted and escaped, while the space
  // in the path above leaves it bare.
  EXPECT_EQ(cycle_budget_failure(comparison, "a\nb"),
            "cycle budget exceeded: synchronization 30 cycles vs 0 in the baseline (new, limit 1000 %); baseline: "
            "\"a\\nb\"");
}

TEST(ProfileComparison, NamesClockAndTileCountChangesAndTilesInOneProfileOnly) {
  ProfileReport base = card(1000, 1000);
  ProfileReport now = card(1000, 1000);
  now.clock_hz = 1'000'000'000;
  now.tiles.erase(now.tiles.begin() + 1);                               // tile 1 gone
  now.tiles.push_back({70000, {sample(ProfileStepKind::Compute, 5)}});  // a tile off the card
  now.tiles.push_back({3, {sample(ProfileStepKind::Exchange, 7)}});     // tile 3 twice: summed
  base.tiles.push_back({9, {}});                                        // a tile without samples still counts
  // The baseline now holds tiles 0, 1, 2, 3 and 9, the profile 0, 2, 3, 70000 and 3 again. The
  // tile count goes by entries, so the repeated 3 makes it 5 against 5 although the sets differ.
  const ProfileComparison comparison = compare_profiles(profile_totals(base), profile_totals(now), 1, 10);
  EXPECT_TRUE(comparison.clock_differs());
  EXPECT_EQ(comparison.baseline.clock_hz, 1'330'000'000u);
  EXPECT_EQ(comparison.profile.clock_hz, 1'000'000'000u);
  EXPECT_FALSE(comparison.tile_count_differs());  // 5 entries each
  EXPECT_EQ(comparison.baseline_only_tiles, (std::vector<std::uint32_t>{1, 9}));
  EXPECT_EQ(comparison.profile_only_tiles, (std::vector<std::uint32_t>{70000}));
  // Tiles found on one side only are listed apart and are not ranked here, however large their
  // cycles. That leaves tile 3, whose two entries sum to 7 more exchange cycles than the
  // baseline's.
  ASSERT_EQ(comparison.top_tiles.size(), 1u);
  EXPECT_EQ(comparison.top_tiles[0].physical_tile, 3u);
  EXPECT_EQ(comparison.top_tiles[0].busy_change(), 7);

  // Drops the second entry for tile 3, the last one pushed, which leaves 4 entries against 5.
  now.tiles.pop_back();
  EXPECT_TRUE(compare_profiles(profile_totals(base), profile_totals(now), 1, 10).tile_count_differs());
}

// `report` with only the tiles whose physical numbers `keep` says.
ProfileReport with_tiles(ProfileReport report, const std::function<bool(std::uint32_t)>& keep) {
  // `report` is taken by value, so the caller's profile keeps all its tiles and can still serve as
  // the baseline.
  std::erase_if(report.tiles, [&](const TileProfile& tile) { return !keep(tile.physical_tile); });
  return report;
}

// Losing tiles lowers every total, so a check of cycles alone would pass a profile that is merely
// incomplete. The set of tiles and their count are therefore compared as well, and either
// difference fails.
TEST(ProfileComparison, LostTilesOrAnotherTileCountFailTheGateEvenWhenEveryKindShrank) {
  ProfileReport gemm;  // 1472 tiles, as the GEMM runner writes them
  gemm.clock_hz = 1'330'000'000;
  for (std::uint32_t tile = 0; tile < 1472; ++tile) gemm.tiles.push_back(card(10, 10).tiles[tile % 4]);
  // The tiles copied above carry only the numbers 0 to 3, over and over; each needs its own
  // number, or the entries would be taken as repeats of four tiles.
  for (std::uint32_t tile = 0; tile < 1472; ++tile) gemm.tiles[tile].physical_tile = tile;
  ProfileReport renumbered = card(1000, 1000);  // tile 3 lost, tile 5 new: the count stays
  renumbered.tiles[3].physical_tile = 5;
  ProfileReport with_empty_tile = card(1000, 1000);
  with_empty_tile.tiles.push_back({4, {}});  // no cycles: only the count differs
  // Compute is 3 x 2000 = 6000 against 4 x 1000 = 4000, so it grows by 50 % despite the lost tile,
  // while exchange shrinks to 3000. The message then gives the kind first and the tiles after it.
  ProfileReport three_grown = with_tiles(card(1000, 2000), [](std::uint32_t tile) { return tile < 3; });
  struct Case {
    const char* what;
    ProfileReport baseline;
    ProfileReport profile;
    std::optional<std::string> message;
  };
  // At most ten tile numbers are spelled out: of the 1470 lost ones, 2 to 11 are named and 1460
  // are counted. The renumbered case names the lost tile 3 but not the new tile 5.
  const Case cases[] = {
      {"1472 tiles down to 2", gemm, with_tiles(gemm, [](std::uint32_t tile) { return tile < 2; }),
       "tiles differ from the baseline: 2 tiles vs 1472 in the baseline, 1470 tiles only in the baseline (2, 3, 4, "
       "5, 6, 7, 8, 9, 10, 11 and 1460 more); baseline: base.capnp"},
      {"two of four tiles lost", card(1000, 1000), with_tiles(card(1000, 1000), [](std::uint32_t t) { return t % 2; }),
       "tiles differ from the baseline: 2 tiles vs 4 in the baseline, 2 tiles only in the baseline (0, 2); baseline: "
       "base.capnp"},
      {"one tile lost, the count kept", card(1000, 1000), renumbered,
       "tiles differ from the baseline: 1 tile only in the baseline (3); baseline: base.capnp"},
      {"one tile more, without cycles", card(1000, 1000), with_empty_tile,
       "tiles differ from the baseline: 5 tiles vs 4 in the baseline; baseline: base.capnp"},
      {"a tile lost and a kind grown", card(1000, 1000), three_grown,
       "cycle budget exceeded: compute 6000 cycles vs 4000 in the baseline (+50.0 %, limit 1 %); 3 tiles vs 4 in "
       "the baseline, 1 tile only in the baseline (3); baseline: base.capnp"},
      {"the same tiles, fewer cycles", card(1000, 1000), card(500, 500), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProfileComparison comparison = compare_profiles(profile_totals(c.baseline), profile_totals(c.profile), 1, 10);
    EXPECT_EQ(cycle_budget_failure(comparison, "base.capnp"), c.message);
    EXPECT_EQ(comparison.within_budget(), !c.message.has_value());
  }
}

TEST(ProfileComparison, TheTopTilesAreTheLargestChangesEitherWayTiesByNumber) {
  ProfileReport base = card(100, 100);
  ProfileReport now = card(100, 100);
  // The sample indices follow the order in card(): 0 is exchange, 1 is compute and 2 is idle.
  now.tiles[0].samples[1].end_cycle = 150;  // +50
  now.tiles[1].samples[0].end_cycle = 20;   // -80
  now.tiles[2].samples[1].end_cycle = 150;  // +50
  now.tiles[3].samples[2].end_cycle = 900;  // idle only: busy unchanged
  const auto top = [&](std::size_t k) {
    std::vector<std::uint32_t> tiles;
    // `top_tiles` is a data member, so binding the loop to it keeps the whole temporary comparison
    // alive until the loop ends. A function returning a reference would not do that.
    for (const TileChange& tile : compare_profiles(profile_totals(base), profile_totals(now), 1, k).top_tiles) {
      tiles.push_back(tile.physical_tile);
    }
    return tiles;
  };
  // Ranking goes by the size of the change, so -80 comes before +50. Tiles 0 and 2 tie at +50 and
  // the lower number goes first, which also decides who stays when only two are asked for.
  EXPECT_EQ(top(10), (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(top(2), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(top(0), (std::vector<std::uint32_t>{}));
}

// GoogleTest builds a new fixture object for each test, so each gets its own scratch directory and
// the files of one test are not seen by another.
class CycleBudget : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const ProfileReport& report) const {
    return dir_.write(name, testing::encode(report)).string();
  }
  zelk_testing::ScratchDirectory dir_;
};

TEST_F(CycleBudget, ComparesAProfileWithABaselineFile) {
  const std::string baseline = write("base.capnp", card(1000, 865));
  const ProfileTotals same = profile_totals(card(1000, 865));
  // The result has two layers: the outer one fails when the baseline cannot be read, and the inner
  // optional holds the message when the budget is broken. Hence the ASSERT on the outer layer
  // before it is dereferenced.
  const auto within = check_cycle_budget(same, baseline, DEFAULT_MAX_INCREASE_PERCENT);
  ASSERT_TRUE(within.has_value()) << within.error().message();
  EXPECT_EQ(*within, std::nullopt);

  // The figures: 4 tiles x 1049600 compute cycles against 4 x 864900.
  const auto exceeded =
      check_cycle_budget(profile_totals(card(1000, 1'049'600)), write("b.capnp", card(1000, 864'900)), 1);
  ASSERT_TRUE(exceeded.has_value()) << exceeded.error().message();
  // 4198400 - 3459600 = 738800, which is 21.35 % of the baseline and is printed as 21.4 %.
  EXPECT_EQ(*exceeded,
            "cycle budget exceeded: compute 4198400 cycles vs 3459600 in the baseline (+21.4 %, limit 1 %); "
            "baseline: " +
                (dir_.path() / "b.capnp").string());

  // A profile that lost a tile fails the gate, though every kind shrank.
  const auto lost = check_cycle_budget(profile_totals(with_tiles(card(1000, 865), [](std::uint32_t t) { return t; })),
                                       baseline, DEFAULT_MAX_INCREASE_PERCENT);
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  // The filter returns the tile number itself, so only tile 0 converts to false and is dropped.
  // The missing tile is the sole complaint, since the cycles of the others are unchanged.
  EXPECT_EQ(*lost,
            "tiles differ from the baseline: 3 tiles vs 4 in the baseline, 1 tile only in the baseline (0); "
            "baseline: " +
                baseline);
}

// The three cases stop at different stages: opening a path that does not exist, framing a file of
// three bytes, and refusing a directory before its content is read. Each message names the
// baseline path first, then the cause.
TEST_F(CycleBudget, ABaselineThatCannotBeReadIsAnErrorWithItsCause) {
  const std::string missing = (dir_.path() / "missing.capnp").string();
  const std::string cut = dir_.write("cut.capnp", testing::Bytes(3, std::byte{0})).string();
  const ProfileTotals profile = profile_totals(card(1, 1));
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {missing, "baseline " + missing + ": cannot read: No such file or directory (os error 2)"},
      {cut, "baseline " + cut + ": not a Cap'n Proto message: the file ends after 3 bytes, inside the segment table"},
      {dir_.path().string(),
       "baseline " + dir_.path().string() + ": cannot read: not a regular file (it is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto verdict = check_cycle_budget(profile, c.path, 1);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().message(), c.message);
    EXPECT_EQ(verdict.error().path(), c.path);
    // A bad baseline is put down to the file and not to the machine, even when the cause is a
    // system error such as ENOENT.
    EXPECT_EQ(verdict.error().fault(), Fault::Profile);
  }
}

// Fault::Host covers what depends on the machine, such as a failed read, too little memory or too
// many open files. Fault::Profile covers what comes with the file or its path, so a missing file
// belongs there though it is also a system error.
TEST(Fault, TheHostsFaultsAreWhatAnotherHostWouldNotHave) {
  struct Case {
    const char* what;
    PackageError error;
    Fault fault;
    std::string text;
  };
  CapnpError read_failed;
  read_failed.extra = "read error: Input/output error (os error 5)";
  // This error and `malformed` both leave `kind` at its default; the system error set here goes
  // with the host's fault and the "cannot read" wording.
  read_failed.system_error = std::error_code(EIO, std::system_category());
  CapnpError overloaded;
  overloaded.kind = CapnpErrorKind::Overloaded;
  overloaded.extra =
      "reading the message needs 64 bytes of memory and 2 to spare, more than the 65 bytes left under RLIMIT_AS";
  CapnpError malformed;
  malformed.extra = "expected x [1 == 0]; Message contains non-struct pointer where struct pointer was expected.";
  CapnpError unknown;
  // For a description that is not reworded, the text up to the semicolon is dropped and the rest
  // is escaped, so the quotes come out with backslashes.
  unknown.extra = "expected y; Something \"new\".";
  const std::vector<Case> cases = {
      {"read failed", read_failed, Fault::Host, "cannot read: Input/output error (os error 5)"},
      {"no memory", overloaded, Fault::Host,
       "too large to read: reading the message needs 64 bytes of memory and 2 to spare, more than the 65 bytes left "
       "under RLIMIT_AS"},
      {"too many files", std::error_code(EMFILE, std::system_category()), Fault::Host,
       "cannot read: Too many open files (os error 24)"},
      {"changed", make_error_code(ReadError::ChangedWhileRead), Fault::Profile,
       "cannot read: the file changed while it was read (its size, modification time or status change time differ)"},
      {"missing", std::error_code(ENOENT, std::system_category()), Fault::Profile,
       "cannot read: No such file or directory (os error 2)"},
      {"malformed", malformed, Fault::Profile,
       "not a Cap'n Proto message: a pointer that should lead to a struct leads to something else"},
      {"unknown library text", unknown, Fault::Profile, "not a Cap'n Proto message: Something \\\"new\\\"."},
      {"bad kind", NotInSchema{7}, Fault::Profile,
       "not a valid profile: a step's kind is 7, which the schema does not define (it has 0 to 3)"},
      {"bad version", PackageError::Invalid{"unsupported profile schema version 4"}, Fault::Profile,
       "not a valid profile: unsupported profile schema version 4"},
      {"not UTF-8", Utf8Error{3, std::nullopt}, Fault::Profile,
       "invalid UTF-8: a text ends inside a character after its first 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.fault(), c.fault);
    EXPECT_EQ(error_text(c.error), c.text);
  }
  // OpenError sorts its causes in the same way: a system-wide shortage of file handles is the
  // host's fault, a FIFO in place of a regular file is the profile's.
  EXPECT_EQ(OpenError::system(std::error_code(ENFILE, std::system_category())).fault(), Fault::Host);
  EXPECT_EQ(OpenError::not_regular(OpenError::FileType::Fifo).fault(), Fault::Profile);
}

}  // namespace
}  // namespace zelk_package
