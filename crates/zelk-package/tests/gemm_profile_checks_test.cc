/*
 * Tests that the checks of a GEMM profile run in a fixed order and that the first to fail gives
 * its exact message, or none when all hold. The cases take a profile that passes, break one or
 * more rules, and compare the answer with the text written out below. Where two rules are broken
 * at once, the message shows which check comes first: the tile count before the clock, Exchange
 * before Idle.
 */
#include "zelk/package/gemm_profile_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zelk_package {
namespace {

using Kind = ProfileStepKind;

CycleSample sample_of(Kind kind) {
  CycleSample sample;
  sample.step.kind = kind;
  return sample;
}

// 1472 tiles, tile t with one sample of kind t % 4: passes every check.
ProfileReport complete_profile() {
  ProfileReport profile;
  profile.clock_hz = 1'330'000'000;
  for (std::uint32_t t = 0; t < 1472; ++t) {
    // The cast relies on the four kinds being numbered 0 to 3; 1472 is a multiple of 4, so each
    // kind lands on 368 tiles.
    profile.tiles.push_back(TileProfile{t, {sample_of(static_cast<Kind>(t % 4))}});
  }
  return profile;
}

// Every tile carries only `kinds`, in turn.
ProfileReport profile_with_kinds(const std::vector<Kind>& kinds) {
  // With two kinds, tile 5 gets kinds[5 % 2], the second. `kinds` must not be empty, as its size
  // is the divisor.
  ProfileReport profile = complete_profile();
  for (std::size_t t = 0; t < profile.tiles.size(); ++t) {
    profile.tiles[t].samples = {sample_of(kinds[t % kinds.size()])};
  }
  return profile;
}

// The messages are compared byte for byte, line breaks and indentation included; the one for
// Synchronization breaks its line after == where the others do not.
const std::string EXCHANGE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind == zelk_package::ProfileStepKind::Exchange)\n"
    "        })";
const std::string COMPUTE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind == zelk_package::ProfileStepKind::Compute)\n"
    "        })";
const std::string SYNCHRONIZATION =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind ==\n"
    "                        zelk_package::ProfileStepKind::Synchronization)\n"
    "        })";
const std::string IDLE =
    "assertion failed: profile.tiles.iter().any(|tile|\n"
    "        {\n"
    "            tile.samples.iter().any(|sample|\n"
    "                    sample.step.kind == zelk_package::ProfileStepKind::Idle)\n"
    "        })";

TEST(GemmProfileChecks, FirstFailingCheckGivesItsExactMessage) {
  struct Case {
    std::string name;
    std::function<ProfileReport()> profile;
    std::optional<std::string> message;
  };
  // The profiles are functions, so each report of some 1472 tiles is built only when its case
  // runs.
  const std::vector<Case> cases = {
      {"all hold", complete_profile, std::nullopt},
      {"1471 tiles, zero clock too",
       [] {
         auto p = complete_profile();
         p.tiles.pop_back();
         p.clock_hz = 0;
         return p;
       },
       "assertion `left == right` failed\n  left: 1471\n right: 1472"},
      {"1473 tiles",
       [] {
         auto p = complete_profile();
         // The copy repeats tile number 1471: the check counts entries, not distinct tiles.
         p.tiles.push_back(p.tiles.back());
         return p;
       },
       "assertion `left == right` failed\n  left: 1473\n right: 1472"},
      {"no tiles", [] { return ProfileReport{}; }, "assertion `left == right` failed\n  left: 0\n right: 1472"},
      {"zero clock",
       [] {
         auto p = complete_profile();
         p.clock_hz = 0;
         return p;
       },
       "assertion failed: profile.clock_hz > 0"},
      {"one tile without samples, all kinds elsewhere",
       [] {
         auto p = complete_profile();
         // Tile 700 is one of 368 with its kind, so clearing it leaves every kind present and only
         // the check for empty tiles can fail.
         p.tiles[700].samples.clear();
         return p;
       },
       "assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())"},
      {"no exchange and no idle: only the exchange message",
       [] {
         return profile_with_kinds({Kind::Compute, Kind::Synchronization});
       },
       EXCHANGE},
      {"no compute",
       [] {
         return profile_with_kinds({Kind::Exchange, Kind::Synchronization, Kind::Idle});
       },
       COMPUTE},
      {"no synchronization",
       [] {
         return profile_with_kinds({Kind::Exchange, Kind::Compute, Kind::Idle});
       },
       SYNCHRONIZATION},
      {"no idle",
       [] {
         return profile_with_kinds({Kind::Exchange, Kind::Compute, Kind::Synchronization});
       },
       IDLE},
      {"every kind on a different tile only once",
       [] {
         // Three kinds appear once each, on tiles 5, 1000 and 1471, so a search must reach the
         // last tile to find Synchronization.
         auto p = profile_with_kinds({Kind::Compute});
         p.tiles[5].samples = {sample_of(Kind::Exchange)};
         p.tiles[1000].samples.push_back(sample_of(Kind::Idle));
         p.tiles[1471].samples.push_back(sample_of(Kind::Synchronization));
         return p;
       },
       std::nullopt},
      {"all four kinds on one tile",
       [] {
         auto p = profile_with_kinds({Kind::Compute});
         p.tiles[0].samples = {sample_of(Kind::Idle), sample_of(Kind::Synchronization), sample_of(Kind::Exchange)};
         return p;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_failed_gemm_profile_check(c.profile()), c.message);
  }
}

}  // namespace
}  // namespace zelk_package
