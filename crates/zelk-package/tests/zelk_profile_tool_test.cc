// Runs the built zelk-profile on files and checks exit statuses and outputs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "profile_fixture.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"
#include "zelk/testing/strict_json.h"

namespace zelk_package {
namespace {

using zelk_testing::ProcessResult;

// Each test gets a new fixture object and so a scratch directory of its own. The usual path is:
// build a ProfileReport, turn it into a file with write, hand that path to run, then compare exit
// status, stdout and stderr separately.
class ZelkProfileTool : public ::testing::Test {
 protected:
  // args holds what follows the program name, so an empty list is the tool called with no command
  // at all. No working directory is set here, which is why the tests pass full paths for files
  // that must exist.
  ProcessResult run(std::vector<std::string> args) const {
    return zelk_testing::run_process(
        {.program = ZELK_PROFILE_TOOL, .arguments = std::move(args), .inherit_environment = true});
  }

  // Encodes the report into the scratch directory and returns the full path for the command line.
  // The tool accepts version 1; tests pass 0 or 4 to get a file that is well framed but refused
  // for its schema version.
  std::string write(const std::string& name, const ProfileReport& report, std::uint32_t version = 1) const {
    return dir_.write(name, testing::encode(report, version)).string();
  }

  // Some tests list or count what this directory holds to prove that no temporary file stays
  // behind, so a further file written in such a test changes its expected count.
  zelk_testing::ScratchDirectory dir_;
};

// A full card that passes every check of the check command. Tile t has one sample of kind t % 4
// that runs from cycle t to t + 10, so each kind has 368 tiles and 3680 cycles. Kind 0 is exchange
// and kind 1 compute: tile 5 holds 10 compute cycles, from 5 to 15. Many expected numbers below
// follow from this, so a change here changes them too.
ProfileReport gemm_like_profile() {
  ProfileReport profile;
  profile.clock_hz = 1'330'000'000;
  for (std::uint32_t t = 0; t < 1472; ++t) {
    CycleSample sample;
    // The remainder keeps the cast within 0 to 3, the kinds that the schema defines.
    sample.step.kind = static_cast<ProfileStepKind>(t % 4);
    sample.start_cycle = t;
    sample.end_cycle = t + 10;
    profile.tiles.push_back(TileProfile{t, {sample}});
  }
  return profile;
}

// The totals are per kind over all tiles. Of the 260 exchange cycles, 250 come from the sample
// report and 10 from the wrapped sample added below, which is also the one counted as wrapped.
TEST_F(ZelkProfileTool, SummaryCountsSamplesAndCyclesPerKind) {
  ProfileReport profile = testing::sample_report();
  // A wrapped counter: 4294967295 -> 9 is 10 cycles.
  profile.tiles[2].samples.push_back(CycleSample{ProfileStep{}, 4294967295u, 9});
  // The default ProfileStep counts as exchange, so the added sample raises that line and leaves
  // the other three kinds at one sample each.
  const ProcessResult result = run({"summary", write("p.capnp", profile)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "clock: 1330000000 Hz\n"
            "tiles: 3\n"
            "samples: 5\n"
            "exchange: 2 samples, 260 cycles (1 wrapped)\n"
            "compute: 1 samples, 250 cycles (0 wrapped)\n"
            "synchronization: 1 samples, 250 cycles (0 wrapped)\n"
            "idle: 1 samples, 250 cycles (0 wrapped)\n");
  EXPECT_EQ(result.err, "");
}

// A failed check is a result, not an error of the tool: its message goes to stdout and only the
// exit status 1 tells it from a pass.
TEST_F(ZelkProfileTool, CheckPrintsOkOrTheFirstFailedCheck) {
  const ProcessResult ok = run({"check", write("ok.capnp", gemm_like_profile())});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\n");

  ProfileReport no_clock = gemm_like_profile();
  // Everything else stays as in the passing profile, so the message can only come from the clock.
  no_clock.clock_hz = 0;
  const ProcessResult failed = run({"check", write("no-clock.capnp", no_clock)});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "assertion failed: profile.clock_hz > 0\n");

  // The sample report has a valid clock but 3 tiles instead of 1472, so the first check it fails
  // is the tile count.
  const ProcessResult few = run({"check", write("few.capnp", testing::sample_report())});
  EXPECT_EQ(few.exit_code, 1);
  EXPECT_EQ(few.out, "assertion `left == right` failed\n  left: 3\n right: 1472\n");
}

// Tiles 0 and 1 with the given exchange and compute cycles each, 100 idle.
ProfileReport two_tiles(std::uint32_t exchange, std::uint32_t compute, std::uint64_t clock_hz = 1'330'000'000) {
  ProfileReport report;
  report.clock_hz = clock_hz;
  for (std::uint32_t tile = 0; tile < 2; ++tile) {
    // All three samples start at cycle 0 and so overlap. That does not matter to diff, which adds
    // up end minus start: two_tiles(1000, 1000) gives each tile 2000 busy cycles and 100 idle
    // ones.
    CycleSample e, c, i;
    e.step.kind = ProfileStepKind::Exchange;
    e.end_cycle = exchange;
    c.step.kind = ProfileStepKind::Compute;
    c.end_cycle = compute;
    i.step.kind = ProfileStepKind::Idle;
    i.end_cycle = 100;
    // The order is relied on by index elsewhere: samples[1] is the compute sample and samples[2]
    // the idle one.
    report.tiles.push_back(TileProfile{tile, {e, c, i}});
  }
  return report;
}

// One pair of profiles is compared in both directions and under several limits, to show which
// differences fail the gate and how the last line is worded for each.
TEST_F(ZelkProfileTool, DiffPrintsBothProfilesPerKindAndTheTilesThatChangedMost) {
  const std::string base = write("base.capnp", two_tiles(1000, 1000));
  ProfileReport grown = two_tiles(1000, 1000, 1'000'000'000);
  grown.tiles[1].samples[1].end_cycle = 1300;                             // compute +30 %
  // The idle sample is copied into the new TileProfile before push_back runs, so growing the
  // vector cannot invalidate it. Its 100 cycles take idle from 200 to 300.
  grown.tiles.push_back(TileProfile{1500, {grown.tiles[0].samples[2]}});  // a tile off the card, idle
  const std::string now = write("now.capnp", grown);

  // No limit is given, so the default of 1 % applies. Compute grew by 30 % on one of two equal
  // tiles, which is 2000 to 2300 or 15 % for the kind, and the kind's total is what the limit is
  // held against. The changed clock is mentioned at the top but is not among the reasons for
  // failing.
  const ProcessResult gated = run({"diff", base, now});
  EXPECT_EQ(gated.exit_code, 1) << gated.err;
  EXPECT_EQ(gated.err, "");
  // Tile 0 did not change and is left out of the list of changed tiles, although the default of 10
  // has room for it. Tile 1500 has no counterpart to compare with, so it appears only in the line
  // of tiles new to the profile.
  EXPECT_EQ(gated.out,
            "clock: 1330000000 Hz in the baseline, 1000000000 Hz in the profile (cycles are compared as cycles)\n"
            "tiles: 2 in the baseline, 3 in the profile\n"
            "exchange: 2 -> 2 samples, 2000 -> 2000 cycles, 0 (0.0 %)\n"
            "compute: 2 -> 2 samples, 2000 -> 2300 cycles, +300 (+15.0 %), over the limit\n"
            "synchronization: 0 -> 0 samples, 0 -> 0 cycles, 0 (0.0 %)\n"
            "idle: 2 -> 3 samples, 200 -> 300 cycles, +100 (+50.0 %), over the limit\n"
            "tiles whose busy cycles changed most:\n"
            "  tile 1 (row 0, column 1): 2000 -> 2300 busy cycles, +300 (+15.0 %); exchange 0, compute +300, "
            "synchronization 0, idle 0\n"
            "tiles only in the baseline: none\n"
            "tiles only in the profile: 1 (1500)\n"
            "cycle budget exceeded: compute 2300 cycles vs 2000 in the baseline (+15.0 %, limit 1 %); idle 300 cycles "
            "vs 200 in the baseline (+50.0 %, limit 1 %); 3 tiles vs 2 in the baseline; baseline: " +
                base + "\n");

  // A looser limit passes the kinds, not the tile count; the other way round
  // it got faster but lost a tile; --top 0 lists no tile.
  const ProcessResult looser = run({"diff", base, now, "--max-increase", "50"});
  // Idle grew by exactly 50 %, and a kind fails only above the limit, so no kind fails here. The
  // last line then starts with "tiles differ from the baseline" instead of "cycle budget
  // exceeded".
  EXPECT_EQ(looser.exit_code, 1);
  EXPECT_TRUE(
      looser.out.ends_with("\ntiles differ from the baseline: 3 tiles vs 2 in the baseline; baseline: " + base + "\n"))
      << looser.out;
  const ProcessResult faster = run({"diff", now, base, "--top", "0"});
  EXPECT_EQ(faster.exit_code, 1) << faster.out;
  // The percentage is taken from whichever file is the baseline: the same 300 cycles that were
  // +15.0 % of 2000 are -13.0 % of 2300. A drop is not marked as over the limit.
  EXPECT_NE(faster.out.find("compute: 2 -> 2 samples, 2300 -> 2000 cycles, -300 (-13.0 %)\n"
                            "synchronization"),
            std::string::npos)
      << faster.out;
  // Here tile 1500 is lost, so the message names it in addition to the tile count. In the other
  // direction, where it was new, only the count was given.
  EXPECT_NE(faster.out.find("tiles whose busy cycles changed most: none\ntiles only in the baseline: 1 (1500)\n"
                            "tiles only in the profile: none\ntiles differ from the baseline: 2 tiles vs 3 in the "
                            "baseline, 1 tile only in the baseline (1500); baseline: " +
                            now + "\n"),
            std::string::npos)
      << faster.out;
  // A file compared with itself is the passing case: no kind grew and no tile is missing, so the
  // status is 0.
  const ProcessResult within = run({"diff", base, base, "--top", "0"});
  EXPECT_EQ(within.exit_code, 0) << within.out;
  EXPECT_TRUE(within.out.ends_with("\ntiles only in the profile: none\nwithin the cycle budget (limit 1 %)\n"))
      << within.out;
}

// What the issue found: a profile that lost most of its tiles, every kind
// shrunk with them, passed the gate.
TEST_F(ZelkProfileTool, DiffFailsOnLostTilesAndADifferentTileCountNamingThem) {
  // Three files are enough for all directions: the full card, one cut down to two tiles, and one
  // with a tile too many.
  const std::string gemm = write("gemm.capnp", gemm_like_profile());
  ProfileReport two_left = gemm_like_profile();
  // Keeps tiles 0 and 1, that is 10 exchange and 10 compute cycles. The other two kinds have
  // nothing left, which makes them new when this file is the baseline.
  two_left.tiles.resize(2);
  const std::string small = write("small.capnp", two_left);
  ProfileReport one_more = gemm_like_profile();
  // A tile without samples adds no cycles to any kind, so the tile count is the only thing that
  // can fail.
  one_more.tiles.push_back(TileProfile{1472, {}});
  const std::string more = write("more.capnp", one_more);
  // last_line is expected whole as the end of the text output and, when the diff fails, as the
  // message of the JSON document. The two formats are thereby held to the same verdict and
  // wording.
  struct Case {
    std::string base;
    std::string now;
    int exit_code;
    std::string last_line;
    std::string baseline_only_tiles;  // as json
    bool tiles_differ;
  };
  // With the full card as the baseline, 1472 - 2 = 1470 tiles are lost, of which 10 are named and
  // 1460 counted. The other way round a kind goes from 10 to 3680 cycles: 3670 / 10 is +36700.0 %.
  // A kind that had 0 cycles has no percentage and is called new.
  const Case cases[] = {
      {gemm, small, 1,
       "tiles differ from the baseline: 2 tiles vs 1472 in the baseline, 1470 tiles only in the baseline (2, 3, 4, "
       "5, 6, 7, 8, 9, 10, 11 and 1460 more); baseline: " +
           gemm,
       "1470", true},
      {gemm, more, 1, "tiles differ from the baseline: 1473 tiles vs 1472 in the baseline; baseline: " + gemm, "0",
       true},
      {small, gemm, 1,
       "cycle budget exceeded: exchange 3680 cycles vs 10 in the baseline (+36700.0 %, limit 1 %); compute 3680 "
       "cycles vs 10 in the baseline (+36700.0 %, limit 1 %); synchronization 3680 cycles vs 0 in the baseline (new, "
       "limit 1 %); idle 3680 cycles vs 0 in the baseline (new, limit 1 %); 1472 tiles vs 2 in the baseline; "
       "baseline: " +
           small,
       "0", true},
      {gemm, gemm, 0, "within the cycle budget (limit 1 %)", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.now);
    // --top 0 keeps the list of changed tiles short; the verdict does not depend on it, as the
    // JSON run without it must exit with the same status.
    const ProcessResult text = run({"diff", c.base, c.now, "--top", "0"});
    EXPECT_EQ(text.exit_code, c.exit_code);
    EXPECT_TRUE(text.out.ends_with("\n" + c.last_line + "\n")) << text.out;
    const ProcessResult json = run({"diff", c.base, c.now, "--format", "json"});
    EXPECT_EQ(json.exit_code, c.exit_code);
    const zelk_testing::Json document = zelk_testing::parse_json(json.out);
    // The JSON array holds all 1470 lost tiles, while the text stops after naming 10.
    EXPECT_EQ(std::to_string(document["baseline_only_tiles"].items.size()), c.baseline_only_tiles);
    EXPECT_EQ(document["tiles_differ"].boolean, c.tiles_differ);
    EXPECT_EQ(document["within_budget"].boolean, c.exit_code == 0);
    // The message is null within the budget, so there is a text to compare only when the diff
    // failed.
    if (c.exit_code != 0) {
      EXPECT_EQ(document["message"].str(), c.last_line);
    }
  }
}

// Pins the names and order of the keys and the way numbers are written, since programs read this
// document. The comparison stays within its limit first and is then repeated reversed and with the
// default limit.
TEST_F(ZelkProfileTool, DiffAsJsonIsOneDocumentForDashboards) {
  const std::string base = write("base.capnp", two_tiles(1000, 1000));
  ProfileReport grown = two_tiles(1000, 1000);
  // The second tile's compute sample grows from 1000 to 1300 cycles, so compute goes from 2000 to
  // 2300, or +15 %.
  grown.tiles[1].samples[1].end_cycle = 1300;
  const std::string now = write("now.capnp", grown);
  // A limit of 20 lets the 15 % pass: the exit status is 0, no kind is a regression and there is
  // no message.
  const ProcessResult result = run({"diff", base, now, "--format", "json", "--max-increase", "20"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const zelk_testing::Json json = zelk_testing::parse_json(result.out);
  // keys() is compared as a whole list, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(json.keys(), (std::vector<std::string>{"baseline", "profile", "clock_differs", "tile_count_differs",
                                                   "max_increase_percent", "kinds", "top_tiles", "baseline_only_tiles",
                                                   "profile_only_tiles", "tiles_differ", "within_budget", "message"}));
  EXPECT_EQ(json["baseline"]["file"].str(), base);
  // Two tiles with three samples each. text is the number as written in the document, so these
  // checks also fix its form: a limit of 20 is not written as 20.0, while a change in percent has
  // three decimals.
  EXPECT_EQ(json["profile"]["samples"].text, "6");
  EXPECT_EQ(json["max_increase_percent"].text, "20");
  ASSERT_EQ(json["kinds"].items.size(), 4u);
  const zelk_testing::Json& compute = json["kinds"].items[1];
  EXPECT_EQ(compute["kind"].str(), "compute");
  EXPECT_EQ(compute["baseline"]["cycles"].text, "2000");
  EXPECT_EQ(compute["profile"]["cycles"].text, "2300");
  EXPECT_EQ(compute["change_cycles"].text, "300");
  EXPECT_EQ(compute["change_percent"].text, "15.000");
  EXPECT_FALSE(compute["regression"].boolean);
  // One entry, since tile 0 has the same busy cycles in both files and unchanged tiles are not
  // listed.
  ASSERT_EQ(json["top_tiles"].items.size(), 1u);
  const zelk_testing::Json& tile = json["top_tiles"].items[0];
  EXPECT_EQ(tile["physical_tile"].text, "1");
  EXPECT_EQ(tile["row"].text, "0");
  EXPECT_EQ(tile["baseline"]["busy"].text, "2000");
  EXPECT_EQ(tile["profile"]["compute"].text, "1300");
  EXPECT_EQ(tile["change_busy_cycles"].text, "300");
  EXPECT_TRUE(json["within_budget"].boolean);
  // The key is present with the value null, so a reader can look it up without first asking
  // whether the diff failed.
  EXPECT_EQ(json["message"].type, zelk_testing::Json::Type::Null);

  // Over the limit: the message, and a negative change has no "+" before it.
  const ProcessResult gated = run({"diff", now, base, "--format", "json", "--max-increase", "0"});
  // Even a limit of 0 passes, because no kind grew: compute fell from 2300 to 2000 and the rest
  // stayed as it was.
  EXPECT_EQ(gated.exit_code, 0);
  EXPECT_EQ(zelk_testing::parse_json(gated.out)["kinds"].items[1]["change_cycles"].text, "-300");
  // The same files as in the first run, but under the default limit of 1 %, which 15 % exceeds.
  const ProcessResult failed = run({"diff", base, now, "--format", "json"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(
      zelk_testing::parse_json(failed.out)["message"].str(),
      "cycle budget exceeded: compute 2300 cycles vs 2000 in the baseline (+15.0 %, limit 1 %); baseline: " + base);
}

// A limit given with a sign reads as the number it is: a negative zero is 0,
// never "limit -0 %".
TEST_F(ZelkProfileTool, DiffReadsSignedLimitsAsTheirNumbers) {
  const std::string base = write("base.capnp", two_tiles(1000, 1000));
  // One cycle more on each of the two tiles: 2002 against 2000 is +0.1 %, just above the largest
  // limit tried, 0.09. Every case therefore fails and has to print its limit.
  const std::string now = write("now.capnp", two_tiles(1000, 1001));
  struct Case {
    std::string given;
    std::string shown;
  };
  // given is what the user types and shown is what both formats must print. The sign is dropped,
  // and so are the decimals of a zero.
  const Case cases[] = {{"-0", "0"},       {"-0.0", "0"},     {"-0.000", "0"}, {"+0", "0"},
                        {"+0.05", "0.05"}, {"+0.09", "0.09"}, {"0.05", "0.05"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const ProcessResult text = run({"diff", base, now, "--max-increase", c.given, "--top", "0"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_TRUE(text.out.ends_with("compute 2002 cycles vs 2000 in the baseline (+0.1 %, limit " + c.shown +
                                   " %); baseline: " + base + "\n"))
        << text.out;
    const ProcessResult json = run({"diff", base, now, "--max-increase", c.given, "--format", "json"});
    // The limit is written as a number here, and JSON allows no plus sign before one, so echoing
    // the argument as typed would not do.
    EXPECT_EQ(zelk_testing::parse_json(json.out)["max_increase_percent"].text, c.shown);
  }
}

// Three tiles are changed, one each way and one removed, and the SVG text is then searched for the
// colour and the tooltip of each of them.
TEST_F(ZelkProfileTool, HeatmapWithABaseColoursTheChangeAndGivesBothValues) {
  ProfileReport base = gemm_like_profile();
  ProfileReport now = gemm_like_profile();
  now.tiles[1].samples[0].end_cycle += 90;  // compute 10 -> 100: the largest increase
  now.tiles[5].samples[0].end_cycle -= 5;   // compute 10 -> 5: half the largest change the other way
  // Tiles are stored in id order, so index 9 is tile 9. As 9 % 4 is 1 it is a compute tile, with
  // 10 cycles in the base and nothing in the profile.
  now.tiles.erase(now.tiles.begin() + 9);   // no entry in the profile
  const std::string svg = (dir_.path() / "change.svg").string();
  const ProcessResult result =
      run({"heatmap", write("now.capnp", now), "--base", write("base.capnp", base), "--kind", "compute", "-o", svg});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A tile that is missing on one side is only a warning: the picture is still written and the
  // status is 0.
  EXPECT_EQ(result.err, "warning: 1 tiles have no entry in the profile or the base and are drawn hatched: 9\n");
  const std::string text = zelk_testing::read_file(svg);
  // Returns the text of one tile's rect up to its closing tag, title included, or an empty string
  // when the tile is not drawn, in which case the searches below fail. The quote after the number
  // matters: without it tile 1 would also match tile 10.
  const auto cell = [&](std::uint32_t tile) {
    const std::string id = fmt::format("<rect id=\"tile-{}\" ", tile);
    const std::size_t at = text.find(id);
    return at == std::string::npos ? std::string() : text.substr(at, text.find("</rect>", at) - at);
  };
  EXPECT_NE(cell(1).find("fill=\"#b2182b\""), std::string::npos) << cell(1);  // the scale's red end
  EXPECT_NE(cell(1).find("baseline: 10 compute cycles\nthis profile: 100 compute cycles\n"
                         "change: +90 cycles (+900.0 %)</title>"),
            std::string::npos)
      << cell(1);
  // Tile 0 has only an exchange sample, so its compute cycles are 0 in both profiles: no change,
  // but not missing either.
  EXPECT_NE(cell(0).find("fill=\"#f7f7f7\""), std::string::npos) << cell(0);  // no change: white
  EXPECT_NE(cell(5).find("change: -5 cycles (-50.0 %)</title>"), std::string::npos) << cell(5);
  // Hatched instead of coloured: a missing entry must not look like a drop to 0 cycles. The
  // tooltip still gives the value that the base has.
  EXPECT_NE(cell(9).find("fill=\"url(#missing)\""), std::string::npos) << cell(9);
  EXPECT_NE(cell(9).find("baseline: 10 compute cycles\nthis profile: no entry</title>"), std::string::npos) << cell(9);
  // The scale is symmetric around 0. Its blue end is the largest change in either direction, 90,
  // although the largest decrease is only 5.
  EXPECT_NE(text.find(">-90 cycles</text>"), std::string::npos);
  EXPECT_NE(text.find(">+90 cycles</text>"), std::string::npos);
  // Of the 368 compute tiles, tile 9 is left out on both sides: 367 * 10 = 3670. Adding 90 and
  // taking away 5 gives 3755, and 85 / 3670 is +2.3 %.
  EXPECT_NE(text.find("tiles in both: 3670 -> 3755 cycles, +85 cycles (+2.3 %)</text>"), std::string::npos);
}

// Every kind of unreadable file is put into every place where a command takes a profile. The error
// must be the same text each time, with nothing on stdout.
TEST_F(ZelkProfileTool, UnreadableProfilesFailWithTheErrorOnStderr) {
  const std::string bad_version = write("v4.capnp", testing::sample_report(), 4);
  const std::string missing = (dir_.path() / "missing.capnp").string();
  const std::string fifo = (dir_.path() / "fifo").string();
  // Nobody writes to this FIFO, so opening it for reading in the usual blocking way would wait
  // without end. The tool has to find out what it is and refuse it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir_.write("empty.capnp", {}).string();
  // Framed whole, and bad only in its last tile's last sample.
  const std::string bad_kind =
      dir_.write("kind-9.capnp",
                 testing::mutated([](testing::Root r) { testing::set_kind(testing::step_of(r, 1, 1), 9); }))
          .string();
  // err names the file itself, so for commands with two inputs it also shows which of them was at
  // fault.
  struct Case {
    std::string file;
    std::string err;
  };
  // The segment table of a Cap'n Proto message starts with a four-byte count, so three bytes end
  // before even that is complete.
  const std::string cut = dir_.write("cut.capnp", testing::Bytes(3, std::byte{0})).string();
  const std::string not_utf8 =
      dir_.write("utf8.capnp",
                 testing::mutated([](testing::Root r) { testing::step_of(r, 0, 0).setOperation(testing::C3_28); }))
          .string();
  const std::string dir = dir_.path().string();
  const std::vector<Case> cases = {
      {bad_version, "error: " + bad_version + ": not a valid profile: unsupported profile schema version 4\n"},
      {bad_kind, "error: " + bad_kind +
                     ": not a valid profile: a step's kind is 9, which the schema does not define (it has 0 to 3)\n"},
      {not_utf8, "error: " + not_utf8 +
                     ": invalid UTF-8: a text has 1 byte that cannot form a character after its first 0 bytes\n"},
      {empty, "error: " + empty + ": not a Cap'n Proto message: the file is empty\n"},
      {cut, "error: " + cut + ": not a Cap'n Proto message: the file ends after 3 bytes, inside the segment table\n"},
      {missing, "error: " + missing + ": cannot read: No such file or directory (os error 2)\n"},
      {fifo, "error: " + fifo + ": cannot read: not a regular file (it is a FIFO)\n"},
      {dir, "error: " + dir + ": cannot read: not a regular file (it is a directory)\n"},
  };
  // The views that write an output write nothing of it, even to standard
  // output; a comparison names whichever of its two files cannot be read.
  const std::string good = write("good.capnp", gemm_like_profile());
  using Command = std::function<std::vector<std::string>(const std::string&)>;
  // Each entry builds a command line around the bad file. Where a command takes two profiles, the
  // other one is good, so the error can only be about the file under test. The last three capture
  // good by reference and must not outlive it.
  const std::vector<Command> commands = {
      [](const std::string& f) {
        return std::vector<std::string>{"summary", f};
      },
      [](const std::string& f) {
        return std::vector<std::string>{"check", f};
      },
      [](const std::string& f) {
        return std::vector<std::string>{"trace", f, "-o", "-"};
      },
      [](const std::string& f) {
        return std::vector<std::string>{"heatmap", f, "-o", "-"};
      },
      [&](const std::string& f) { return std::vector<std::string>{"heatmap", good, "-o", "-", "--base", f}; },
      [&](const std::string& f) {
        return std::vector<std::string>{"diff", f, good};
      },
      [&](const std::string& f) {
        return std::vector<std::string>{"diff", good, f, "--format", "json"};
      },
  };
  // 8 files times 7 commands, 56 runs of the tool.
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      const std::vector<std::string> args = command(c.file);
      std::string shown;
      for (const std::string& arg : args) shown += arg + " ";
      SCOPED_TRACE(shown);
      const ProcessResult result = run(args);
      EXPECT_EQ(result.exit_code, 1);
      // This is strictest for bad_kind, whose fault lies in the last sample: a trace sent to
      // stdout while the profile is still being read would already have left text here.
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
    }
  }
}

// Covers the normal way of writing outputs, including what remains in the directory afterwards.
// Warnings go to stderr and leave the status at 0.
TEST_F(ZelkProfileTool, TraceAndHeatmapWriteTheirFilesAndWarnAboutWhatTheyFlag) {
  ProfileReport profile = gemm_like_profile();
  // Tile 7 starts at cycle 7, so an end of 0 lies below the start.
  profile.tiles[7].samples[0].end_cycle = 0;  // end below start: flagged in the trace
  const std::string file = write("gemm.capnp", profile);
  const std::string json = (dir_.path() / "trace.json").string();
  const ProcessResult trace = run({"trace", file, "-o", json});
  EXPECT_EQ(trace.exit_code, 0) << trace.err;
  EXPECT_EQ(trace.err, "warning: 1 samples flagged as anomalies (see the \"anomaly\" args in the trace)\n");
  // rfind with position 0 looks only at the very start, so this asks whether the file begins with
  // that text.
  EXPECT_EQ(zelk_testing::read_file(json).rfind("{\"traceEvents\":[", 0), 0u);

  const std::string svg = (dir_.path() / "card.svg").string();
  // All five kinds go to the same path, so from the second run on the tool also has to replace an
  // existing picture.
  for (const std::string kind : {"exchange", "compute", "synchronization", "idle", "busy"}) {
    SCOPED_TRACE(kind);
    const ProcessResult heatmap = run({"heatmap", file, "-o", svg, "--kind", kind});
    EXPECT_EQ(heatmap.exit_code, 0) << heatmap.err;
    // The sample that the trace flagged causes no warning in a heatmap, whichever kind is drawn.
    EXPECT_EQ(heatmap.err, "");
    EXPECT_NE(zelk_testing::read_file(svg).find("<svg"), std::string::npos);
  }

  // Without --kind this draws the default. The sample report has 3 tiles, so 1472 - 3 = 1469 are
  // missing: ten are named, skipping tile 3, which is present, and 1459 are counted.
  const ProcessResult sparse = run({"heatmap", write("sparse.capnp", testing::sample_report()), "-o", svg});
  EXPECT_EQ(sparse.exit_code, 0) << sparse.err;
  EXPECT_EQ(sparse.err,
            "warning: 1469 tiles have no entry in the profile and are drawn hatched: "
            "0, 1, 2, 4, 5, 6, 7, 8, 9, 10 and 1459 more\n");
  // The temporary files were renamed or removed: only inputs and outputs remain.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"card.svg", "gemm.capnp", "sparse.capnp", "trace.json"}));
}

// Each cut is checked by counting the events left in the trace. As every tile of this profile has
// exactly one sample, that is also the number of tiles kept.
TEST_F(ZelkProfileTool, TraceCutsKeepTheirTilesAndCyclesAndSayWhenNothingIsLeft) {
  const std::string file = write("gemm.capnp", gemm_like_profile());  // tile t: one sample, cycles t to t + 10
  const std::string json = (dir_.path() / "cut.json").string();
  struct Case {
    std::vector<std::string> cut;
    std::size_t samples;
    std::string err;
  };
  const std::string nothing = "warning: no sample lies in the cut; the trace holds none\n";
  // A sample covers [t, t + 10) and stays when that overlaps the window. For 100:110 this needs t
  // < 110 and t + 10 > 100, so tiles 91 to 109, which are 19. Lists may be out of order, and an id
  // that the profile lacks, such as 1500, is ignored: 1 + 71 = 72. When both options are given, a
  // sample has to satisfy both.
  const Case cases[] = {
      {{"--tiles", "0-63,100"}, 65, ""},
      {{"--tiles", "1471,1400-1470,1500"}, 72, ""},
      {{"--tiles", "5000"}, 0, nothing},
      {{"--cycles", "100:110"}, 19, ""},  // tiles 91 to 109 have a cycle in [100, 110)
      {{"--cycles", "1400:"}, 81, ""},    // tiles 1391 to 1471
      {{"--cycles", ":1"}, 1, ""},
      {{"--cycles", "2000:3000"}, 0, nothing},
      {{"--tiles", "0-99", "--cycles", "50:"}, 59, ""},  // tiles 41 to 99
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut[1]);
    std::vector<std::string> args = {"trace", file, "-o", json};
    args.insert(args.end(), c.cut.begin(), c.cut.end());
    const ProcessResult result = run(args);
    // An empty cut is not an error: the trace is still written, with a warning that it holds no
    // samples.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.err);
    const std::string trace = zelk_testing::read_file(json);
    // Counts the complete events, phase X, of which there is one per sample. The search relies on
    // the tool writing no space after the colon.
    std::size_t samples = 0;
    for (std::size_t at = trace.find("\"ph\":\"X\""); at != std::string::npos;
         at = trace.find("\"ph\":\"X\"", at + 1)) {
      ++samples;
    }
    EXPECT_EQ(samples, c.samples);
  }
}

// An output can fail because its directory is absent, because something that cannot be replaced is
// in its place, or because the profile is unreadable. In each case the directory is counted
// afterwards to find leftovers.
TEST_F(ZelkProfileTool, OutputsThatCannotBeWrittenFailAndLeaveNothingBehind) {
  const std::string file = write("gemm.capnp", gemm_like_profile());
  const std::string no_dir = (dir_.path() / "absent" / "trace.json").string();
  const ProcessResult missing_dir = run({"trace", file, "-o", no_dir});
  EXPECT_EQ(missing_dir.exit_code, 1);
  EXPECT_EQ(missing_dir.err, "error: cannot write '" + no_dir + "': No such file or directory (os error 2)\n");

  // The directory exists and only the last step, putting the finished file in its place, can fail.
  // By then a temporary file may already lie beside it, hence the count below.
  const auto occupied = dir_.path() / "occupied";
  std::filesystem::create_directory(occupied);
  std::filesystem::create_directory(occupied / "keep");  // a non-empty directory cannot be replaced
  const ProcessResult onto_directory = run({"heatmap", file, "-o", occupied.string()});
  EXPECT_EQ(onto_directory.exit_code, 1);
  EXPECT_EQ(onto_directory.err, "error: cannot write '" + occupied.string() + "': Is a directory (os error 21)\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  // The two entries are gemm.capnp and occupied. Its subdirectory is not counted, as the iterator
  // does not descend.
  EXPECT_EQ(entries, 2u) << "the temporary file was removed";

  // A profile that cannot be read leaves an existing output alone, and its
  // error is the one told when the output could not be written either.
  const std::string v0 = write("v0.capnp", testing::sample_report(), 0);
  // An output from an earlier run, with contents that are easy to recognise, to show that a
  // failing run does not empty or replace it.
  const auto previous = dir_.write("previous.json", testing::Bytes(3, std::byte{'x'}));
  for (const std::string command : {"trace", "heatmap"}) {
    // With previous.json only the profile is at fault. With no_dir both are, and the message about
    // the profile has to win.
    for (const std::string& output : {previous.string(), no_dir}) {
      SCOPED_TRACE(command + " -o " + output);
      const ProcessResult unreadable = run({command, v0, "-o", output});
      EXPECT_EQ(unreadable.exit_code, 1);
      EXPECT_EQ(unreadable.err, "error: " + v0 + ": not a valid profile: unsupported profile schema version 0\n");
    }
  }
  EXPECT_EQ(zelk_testing::read_file(previous), "xxx");
  entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  // The four are gemm.capnp, occupied, v0.capnp and previous.json.
  EXPECT_EQ(entries, 4u) << "no temporary file was left behind";
}

// Sends the output to each kind of target that must not simply be replaced by a renamed temporary
// file: stdout, a socket, a device and a symbolic link. After each run the test checks that the
// target is still what it was.
TEST_F(ZelkProfileTool, OutputsGoWhereTheyPointWithoutReplacingLinksOrDevices) {
  const std::string file = write("gemm.capnp", gemm_like_profile());

  // This output is kept as the reference for the trace written through the link at the end.
  const ProcessResult to_stdout = run({"trace", file, "-o", "-"});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out.rfind("{\"traceEvents\":[", 0), 0u);
  EXPECT_EQ(to_stdout.err, "");

  // A socket stays: a file in its place would cut off whoever listens there.
  const std::string socket_path = (dir_.path() / "s.sock").string();
  // Binding alone creates the socket's entry in the directory, which is all this needs; nothing
  // ever connects.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zeroed and one byte is held back, so the path stays zero-terminated. A path longer
  // than the field would be cut short and bound under another name.
  socket_path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const ProcessResult to_socket = run({"trace", file, "-o", socket_path});
  ::close(listener);
  // Closing the descriptor does not remove the entry, so the path can still be checked after the
  // run.
  EXPECT_EQ(to_socket.exit_code, 1);
  EXPECT_EQ(to_socket.err, "error: cannot write '" + socket_path + "': No such device or address (os error 6)\n");
  EXPECT_TRUE(std::filesystem::is_socket(socket_path));

  // Written in place. A rename over it would, with enough rights, leave an ordinary file where the
  // whole system expects the device.
  const ProcessResult to_device = run({"heatmap", file, "-o", "/dev/null"});
  EXPECT_EQ(to_device.exit_code, 0) << to_device.err;
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  std::filesystem::create_directory(dir_.path() / "views");
  // The target is relative to the link's own directory and does not exist yet, so the tool has to
  // resolve the link and create the file behind it.
  std::filesystem::create_symlink("views/trace.json", dir_.path() / "link.json");
  const ProcessResult through_link = run({"trace", file, "-o", (dir_.path() / "link.json").string()});
  EXPECT_EQ(through_link.exit_code, 0) << through_link.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "link.json"));
  // Read through the real path, not the link: this shows where the data went and that it is byte
  // for byte what -o - prints.
  EXPECT_EQ(zelk_testing::read_file(dir_.path() / "views" / "trace.json"), to_stdout.out);
}

// Checks that the input is recognised under any of its names and in either role, as the profile or
// as the base, and that a refused run changes no byte of it.
TEST_F(ZelkProfileTool, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  const testing::Bytes profile = testing::encode(gemm_like_profile());
  const std::string file = dir_.write("gemm.capnp", profile).string();
  const std::string hard_link = (dir_.path() / "same.capnp").string();
  // A second name for the same file. Comparing paths would not notice it; the tool has to compare
  // the files themselves.
  std::filesystem::create_hard_link(file, hard_link);
  // The same bytes in a separate file. It lets the commands use two inputs of which only one is
  // the output, so the error has to pick the right one.
  const std::string other = dir_.write("other.capnp", profile).string();
  for (const std::string& output : {file, hard_link}) {
    // The error names the profile that OUT is, the baseline of a change heatmap too.
    const std::vector<std::vector<std::string>> commands = {
        {"trace", file}, {"heatmap", file}, {"heatmap", other, "--base", file}, {"heatmap", file, "--base", other}};
    // args is a copy, since the output is appended to it.
    for (std::vector<std::string> args : commands) {
      args.insert(args.end(), {"-o", output});
      SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
      const ProcessResult result = run(args);
      EXPECT_EQ(result.exit_code, 1);
      // The message gives the output as typed but the profile by the name it was read under, so
      // for the hard link the two differ.
      EXPECT_EQ(result.err, "error: cannot write '" + output + "': it is the input profile '" + file + "'\n");
    }
  }
  // Built with an explicit length, because an encoded profile can contain zero bytes.
  const std::string bytes(reinterpret_cast<const char*>(profile.data()), profile.size());
  EXPECT_EQ(zelk_testing::read_file(file), bytes);
  EXPECT_EQ(zelk_testing::read_file(other), bytes);
}

// All of these stop before any work is done: status 2, nothing on stdout, and on stderr the error
// followed by the usage.
TEST_F(ZelkProfileTool, BadUsageExitsWithTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Shared by every rejected --max-increase value, and so to be changed together with the tool's
  // wording.
  const std::string PERCENT =
      "expected a percentage from 0 to 999999, such as 1 or 2.5 (at most 3 digits after the point)";
  // Names such as a and b are not created by this test. A status of 2 instead of the 1 for
  // unreadable files shows that the arguments are checked before a file is opened. Several cases
  // sit on a bound: 4294967296 is one above the 32-bit maximum, 0-1472 is 1473 ids, and 9:9 is
  // empty because TO is exclusive. --format takes different values for diff and for trace, so each
  // rejects the other's.
  const std::vector<Case> cases = {
      {{}, "error: missing command"},
      {{"sumary", "x"}, "error: unknown command 'sumary', did you mean 'summary'?"},
      {{"frobnicate"}, "error: unknown command 'frobnicate'"},
      {{"check"}, "error: 'check' needs a FILE"},
      {{"summary", "a", "b"}, "error: unexpected argument 'b'"},
      {{"summary", "a", "-o", "x"}, "error: 'summary' takes no -o"},
      {{"trace", "a"}, "error: option '-o' is required"},
      {{"trace", "a", "-o"}, "error: option '-o' requires a value"},
      {{"trace", "a", "-o", "x", "--kind", "idle"}, "error: 'trace' takes no --kind"},
      {{"heatmap", "a", "-o", "x", "--kind", "Idle"},
       "error: invalid --kind value 'Idle': expected exchange, compute, synchronization, idle or busy"},
      {{"check", "--verbose", "a"}, "error: unknown option '--verbose'"},
      {{"hetmap"}, "error: unknown command 'hetmap', did you mean 'heatmap'?"},
      {{"trace", "a", "-o", "x", "-o", "y"}, "error: option '-o' given more than once"},
      {{"heatmap", "a", "--kind", "idle", "-o", "x", "--kind", "busy"}, "error: option '--kind' given more than once"},
      {{"diff", "a"}, "error: 'diff' needs BASE and NEW"},
      {{"diff", "a", "b", "c"}, "error: unexpected argument 'c'"},
      {{"diff", "a", "b", "-o", "x"}, "error: 'diff' takes no -o"},
      {{"diff", "a", "b", "--base", "x"}, "error: 'diff' takes no --base"},
      {{"diff", "a", "b", "--top", "-1"},
       "error: invalid --top value '-1': expected a whole number from 0 to 4294967295"},
      {{"diff", "a", "b", "--top", "3x"},
       "error: invalid --top value '3x': expected a whole number from 0 to 4294967295"},
      {{"diff", "a", "b", "--top", "4294967296"},
       "error: invalid --top value '4294967296': expected a whole number from 0 to 4294967295"},
      {{"diff", "a", "b", "--format", "xml"}, "error: invalid --format value 'xml': expected text or json"},
      {{"diff", "a", "b", "--max-increase", "-1"}, "error: invalid --max-increase value '-1': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "nan"}, "error: invalid --max-increase value 'nan': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "1%"}, "error: invalid --max-increase value '1%': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "-0.1"}, "error: invalid --max-increase value '-0.1': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "+-1"}, "error: invalid --max-increase value '+-1': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "++1"}, "error: invalid --max-increase value '++1': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "-+0"}, "error: invalid --max-increase value '-+0': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "+"}, "error: invalid --max-increase value '+': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "1e2"}, "error: invalid --max-increase value '1e2': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "-.0"}, "error: invalid --max-increase value '-.0': " + PERCENT},
      {{"diff", "a", "b", "--max-increase", "1.2345"}, "error: invalid --max-increase value '1.2345': " + PERCENT},
      {{"diff", "a", "b", "--max-increase"}, "error: option '--max-increase' requires a value"},
      {{"check", "a", "--top", "3"}, "error: 'check' takes no --top"},
      {{"summary", "a", "--top=3"}, "error: 'summary' takes no --top"},
      {{"summary", "a", "--max-increase", "3"}, "error: 'summary' takes no --max-increase"},
      {{"trace", "a", "-o", "x", "--base", "b"}, "error: 'trace' takes no --base"},
      {{"heatmap", "a", "-o", "x", "--tiles", "0"}, "error: 'heatmap' takes no --tiles"},
      {{"summary", "a", "--time", "real"}, "error: 'summary' takes no --time"},
      {{"trace", "a", "-o", "x", "--time", "ns"}, "error: invalid --time value 'ns': expected cycles or real"},
      {{"trace", "a", "-o", "x", "--format", "perfetto"},
       "error: invalid --format value 'perfetto': expected chrome or speedscope"},
      {{"trace", "a", "-o", "x", "--tiles", "0-63,x"},
       "error: invalid --tiles value '0-63,x': 'x' is not a tile id (a whole number from 0 to 4294967295) or a range "
       "such as 0-3"},
      {{"trace", "a", "-o", "x", "--tiles", ""}, "error: invalid --tiles value '': no tile is listed"},
      {{"trace", "a", "-o", "x", "--tiles", "0,,1"}, "error: invalid --tiles value '0,,1': an item is empty"},
      {{"trace", "a", "-o", "x", "--tiles", "4294967296"},
       "error: invalid --tiles value '4294967296': '4294967296' is not a tile id (a whole number from 0 to "
       "4294967295) or a range such as 0-3"},
      {{"trace", "a", "-o", "x", "--tiles", "9-3"}, "error: invalid --tiles value '9-3': the range 9-3 runs backwards"},
      {{"trace", "a", "-o", "x", "--tiles", "0-9,7"}, "error: invalid --tiles value '0-9,7': tile 7 is listed twice"},
      {{"trace", "a", "-o", "x", "--tiles", "0-1472"}, "error: invalid --tiles value '0-1472': more than 1472 tiles"},
      {{"trace", "a", "-o", "x", "--cycles", "100"},
       "error: invalid --cycles value '100': expected FROM:TO in cycles, such as 0:100000"},
      {{"trace", "a", "-o", "x", "--cycles", "5:-1"},
       "error: invalid --cycles value '5:-1': TO '-1': expected a whole number from 0 to 4294967295"},
      {{"trace", "a", "-o", "x", "--cycles", "4294967296:"},
       "error: invalid --cycles value '4294967296:': FROM '4294967296': expected a whole number from 0 to 4294967295"},
      {{"trace", "a", "-o", "x", "--cycles", "9:9"},
       "error: invalid --cycles value '9:9': the window holds no cycle: TO must lie above FROM"},
      {{"trace", "a", "-o", "x", "--cycles", "0:1", "--cycles", "2:3"},
       "error: option '--cycles' given more than once"},
      {{"summary", "a", "--format", "json"}, "error: 'summary' takes no --format"},
      {{"heatmap", "a", "-o", "x", "--format", "chrome"}, "error: 'heatmap' takes no --format"},
      {{"diff", "a", "b", "--time", "real"}, "error: 'diff' takes no --time"},
      {{"trace", "a", "-o", "x", "--top", "3"}, "error: 'trace' takes no --top"},
      {{"diff", "a", "b", "--format", "speedscope"},
       "error: invalid --format value 'speedscope': expected text or json"},
      {{"trace", "a", "-o", "x", "--format", "json"},
       "error: invalid --format value 'json': expected chrome or speedscope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // Only the first line is compared; the next check makes sure that the usage is printed as
    // well.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line);
    EXPECT_NE(result.err.find("usage: zelk-profile summary FILE\n"), std::string::npos);
  }
  const ProcessResult help = run({"--help"});
  // Help that was asked for is a result: the same usage text, but on stdout and with status 0.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: zelk-profile summary FILE\n", 0), 0u);
  EXPECT_EQ(help.err, "");
}

// Text the tool did not write, echoed in a message: control characters (C0,
// DEL, C1), bidirectional controls and bytes that are not UTF-8 never reach
// the terminal raw. Printable text keeps its usual form.
TEST_F(ZelkProfileTool, FileNamesAndOptionValuesAreShownEscaped) {
  const std::string dir = dir_.path().string();
  const std::string profile = write("gemm.capnp", gemm_like_profile());
  ProfileReport grown = gemm_like_profile();
  // Exchange grows from 3680 to 4680 cycles, far above the default limit, so the diff at the end
  // fails and has to print the name of its baseline.
  grown.tiles[0].samples[0].end_cycle += 1000;
  const std::string bad_base = dir_.write("base\x9b.capnp", testing::encode(gemm_like_profile())).string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_first_line;  // usage errors: the line before the usage
  };
  const std::string not_a_tile = " is not a tile id (a whole number from 0 to 4294967295) or a range such as 0-3";
  // A text that needs escaping is put in double quotes, others keep their plain or single-quoted
  // form. Some literals are split in two because a hex escape takes in every hex digit that
  // follows: written in one piece, \x9b before 2J would swallow the 2.
  const Case cases[] = {
      {{"summary", dir + "/bad\x1b]0;x\a.capnp"},
       1,
       "error: \"" + dir + "/bad\\u{1b}]0;x\\u{7}.capnp\": cannot read: No such file or directory (os error 2)"},
      {{"check", dir + "/\xe2\x80\xaegpj.capnp"},
       1,
       "error: \"" + dir + "/\\u{202e}gpj.capnp\": cannot read: No such file or directory (os error 2)"},
      {{"heatmap", profile, "-o",
        dir + "/absent/out\xc2\x9b"
              "2J.svg"},
       1,
       "error: cannot write \"" + dir + "/absent/out\\u{9b}2J.svg\": No such file or directory (os error 2)"},
      {{"trace", "a", "-o", "x", "--tiles", "\x1b[2J"},
       2,
       "error: invalid --tiles value \"\\u{1b}[2J\": \"\\u{1b}[2J\"" + not_a_tile},
      {{"trace", "a", "-o", "x", "--tiles", "0-63,\x7f"},
       2,
       "error: invalid --tiles value \"0-63,\\u{7f}\": \"\\u{7f}\"" + not_a_tile},
      {{"trace", "a", "-o", "x", "--cycles", "0:\xc2\x9d"},
       2,
       "error: invalid --cycles value \"0:\\u{9d}\": TO \"\\u{9d}\": expected a whole number from 0 to 4294967295"},
      {{"trace", "a", "-o", "x", "--time", "real\xe2\x81\xa6"},
       2,
       "error: invalid --time value \"real\\u{2066}\": expected cycles or real"},
      {{"trace", "a", "-o", "x", "--format", "\xff"},
       2,
       "error: invalid --format value \"\\x{ff}\": expected chrome or speedscope"},
      {{"diff", "a", "b", "--max-increase", "1\x1b[31m"},
       2,
       "error: invalid --max-increase value \"1\\u{1b}[31m\": expected a percentage from 0 to 999999, such as 1 or 2.5 "
       "(at most 3 digits after the point)"},
      {{"diff", "a", "b", "--top",
        "\xc2\x9b"
        "5"},
       2,
       "error: invalid --top value \"\\u{9b}5\": expected a whole number from 0 to 4294967295"},
      {{"diff", "a", "b", "--format", "json\r"}, 2, "error: invalid --format value \"json\\r\": expected text or json"},
      {{"heatmap", "a", "-o", "x", "--kind", "idle\n"},
       2,
       "error: invalid --kind value \"idle\\n\": expected exchange, compute, synchronization, idle or busy"},
      {{"summ\x1b"
        "ary"},
       2,
       "error: unknown command \"summ\\u{1b}ary\", did you mean 'summary'?"},
      {{"check", "--\xe2\x80\x8f"}, 2, "error: unknown option \"--\\u{200f}\""},
      {{"summary", "a", "\x1b[2J"}, 2, "error: unexpected argument \"\\u{1b}[2J\""},
      // Printable, even beyond ASCII: shown as it is.
      {{"diff", "a", "b", "--top", "caf\xc3\xa9"},
       2,
       "error: invalid --top value 'café': expected a whole number from 0 to 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_first_line);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // This also proves that line breaks are escaped: a raw one in the value idle\n would end the
    // first line too early.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err_first_line);
  }
  // The budget's last line names the baseline the same way.
  const ProcessResult gated = run({"diff", bad_base, write("grown.capnp", grown), "--top", "0"});
  // Here the name is printed on stdout as part of the comparison, not in an error, and is held to
  // the same rule.
  EXPECT_EQ(gated.exit_code, 1);
  EXPECT_TRUE(gated.out.ends_with("limit 1 %); baseline: \"" + dir + "/base\\x{9b}.capnp\"\n")) << gated.out;
}

// Asking for help wins over the missing FILE and -o of trace, and it prints the usage of the whole
// tool, not of one command.
TEST_F(ZelkProfileTool, HelpNamesTheViewersThatOpenTheTrace) {
  const ProcessResult help = run({"trace", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  // The text is compared whole, so a change to an option, a default or an exit status in the help
  // has to be repeated here.
  EXPECT_EQ(help.out,
            "usage: zelk-profile summary FILE\n"
            "       zelk-profile check FILE\n"
            "       zelk-profile diff BASE NEW [--top K] [--format text|json] [--max-increase PERCENT]\n"
            "       zelk-profile trace FILE -o OUT.json [--time cycles|real] [--format chrome|speedscope]\n"
            "                          [--tiles LIST] [--cycles FROM:TO]\n"
            "       zelk-profile heatmap FILE -o OUT.svg [--kind exchange|compute|synchronization|idle|busy]\n"
            "                            [--base BASE]\n"
            "       zelk-profile --help\n"
            "       zelk-profile --version\n"
            "\n"
            "Looks into a cycle profile written by the blocked GEMM runner.\n"
            "  summary  print the clock, the tile and sample counts and, per step kind,\n"
            "           the samples and their cycles (end - start; an end below its start\n"
            "           counts as one wrap of the 32-bit counter and is shown as wrapped)\n"
            "  check    apply the GEMM scenario's seven checks: print \"ok\", or the first\n"
            "           failed check's message and exit with 1\n"
            "  diff     compare NEW with BASE: samples and cycles per step kind, the\n"
            "           tiles whose busy cycles changed most, tiles in one profile only,\n"
            "           and a changed clock or tile count; as text or as one JSON\n"
            "           document. A kind whose cycles grew by more than --max-increase\n"
            "           percent fails, and so do tiles only in BASE and a changed tile\n"
            "           count: what failed is named and the exit status is 1\n"
            "  trace    write a trace-event file, one track per tile; open it in the\n"
            "           Perfetto UI, Chromium's DevTools Performance panel or speedscope.\n"
            "           A trace above 512 MiB, which the Performance panel cannot open,\n"
            "           is still written, with a warning naming a --tiles cut that fits.\n"
            "  heatmap  write an SVG picture of the card, each tile coloured by its\n"
            "           cycles of one kind, or by their change from BASE\n"
            "\n"
            "Options of diff:\n"
            "  --top K              name the K tiles whose busy cycles have changed the most\n"
            "                       (default 10)\n"
            "  --format text|json   the comparison as text (default) or as one JSON document\n"
            "  --max-increase PERCENT\n"
            "                       a kind whose cycles grew by more than PERCENT percent\n"
            "                       fails (default 1)\n"
            "\n"
            "Options of trace:\n"
            "  -o OUT.json          where the trace goes\n"
            "  --time cycles|real   cycles (default): one cycle is one trace microsecond, so\n"
            "                       a viewer's us are cycles and its ms thousands of cycles;\n"
            "                       real: microseconds of the card's clock\n"
            "  --format chrome|speedscope\n"
            "                       chrome (default): the trace-event format; speedscope:\n"
            "                       speedscope's own format, one frame per kind and\n"
            "                       operation, so that its views total them\n"
            "  --tiles LIST         only these physical tiles, e.g. 0-63,100\n"
            "  --cycles FROM:TO     only the samples with a cycle in [FROM, TO); either end\n"
            "                       may be left out\n"
            "\n"
            "Options of heatmap:\n"
            "  -o OUT.svg           where the picture goes\n"
            "  --kind exchange|compute|synchronization|idle|busy\n"
            "                       the cycles that colour a tile (default: busy, every kind\n"
            "                       but idle)\n"
            "  --base BASE          colour each tile by the change of its cycles from BASE\n"
            "                       (blue fewer, red more)\n"
            "\n"
            "OUT is written whole or not at all: a temporary file beside it (beside the\n"
            "target, for a symbolic link) is renamed over it when complete. A character\n"
            "device, or a FIFO that a process reads, is written in place, and -o -\n"
            "writes to standard output.\n"
            "OUT cannot be FILE or BASE itself. Use -- before a FILE that starts with '-'.\n"
            "\n"
            "An unreadable profile is told as \"error: FILE: <what>: <detail>\". Memory\n"
            "limits (a memory cgroup, ulimit -v) are checked before a profile is read\n"
            "and before OUT is opened.\n"
            "\n"
            "Exit status: 0 done, 1 unreadable profile, failed check, cycle budget\n"
            "exceeded or unwritable output, 2 bad usage.\n");
}

// Shows that -h and --help are not searched for blindly in the arguments. After -- they are a
// FILE, and after an option that takes a value they are that value.
TEST_F(ZelkProfileTool, HelpAfterDoubleDashOrAsAnOptionValueIsAFileName) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // None of these files is created, so the error about a missing file tells how the argument was
  // understood. In the last case both inputs are absent and the error names -h, so the base is the
  // one reported.
  const std::vector<Case> cases = {
      {{"summary", "--", "--help"}, "error: --help: cannot read: No such file or directory (os error 2)\n"},
      {{"check", "--", "-h"}, "error: -h: cannot read: No such file or directory (os error 2)\n"},
      {{"trace", "missing.capnp", "-o", "--help"},
       "error: missing.capnp: cannot read: No such file or directory (os error 2)\n"},
      {{"heatmap", "missing.capnp", "-o", "x", "--base", "-h"},
       "error: -h: cannot read: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    // Every case needs at least three arguments for this label.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    // Help taken by mistake would print the usage here and exit with 0.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace zelk_package
