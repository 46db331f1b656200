/*
 * Tests the per-tile cycle heatmap by drawing small profiles and reading the SVG text back.
 * Heatmap renders a report once into memory and keeps the text with the returned statistics; the
 * helpers above it then find elements by id and pull out attributes, tooltips and legend in a form
 * that the tests compare with literals. A missing element comes back as an empty value or -1, so
 * it shows up as a failed comparison. Two tests go further and hand the file to xmllint and
 * rsvg-convert, run as child processes.
 */
#include "zelk/package/heatmap_svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelk/exchange/topology.h"
#include "zelk/testing/child_process.h"
#include "zelk/testing/scratch_directory.h"

namespace zelk_package {
namespace {

constexpr int CELL_PX = 14;

// --- Reading the SVG back ------------------------------------------------------

// The attributes of the start tag that begins at `tag_start` (its '<').
std::map<std::string, std::string> tag_attributes(const std::string& svg, std::size_t tag_start) {
  std::map<std::string, std::string> attributes;
  // The tag ends at the first '>', so no attribute value may hold that character unescaped.
  const std::size_t tag_end = svg.find('>', tag_start);
  // This must stay a named string: the regex iterators below point into it.
  const std::string tag = svg.substr(tag_start, tag_end - tag_start);
  static const std::regex ATTRIBUTE(R"re(([\w:-]+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(tag.begin(), tag.end(), ATTRIBUTE); it != std::sregex_iterator(); ++it) {
    attributes[(*it)[1]] = (*it)[2];
  }
  return attributes;
}

std::map<std::string, std::string> element_with_id(const std::string& svg, std::string_view id) {
  // The closing quote is part of the search, so tile-1 does not find tile-10 or tile-147.
  const std::size_t at = svg.find(fmt::format("id=\"{}\"", id));
  // Nothing found gives an empty map, from which number() makes -1 and a lookup of "fill" an empty
  // string.
  if (at == std::string::npos) return {};
  return tag_attributes(svg, svg.rfind('<', at));
}

// The text of the tooltip inside the element with `id`.
std::string tooltip_of(const std::string& svg, std::string_view id) {
  // A search that starts at npos finds nothing and gives npos again, so the three positions can be
  // checked together afterwards. The title taken is the first one after the id: the element must
  // have one, or a later element's would be returned.
  const std::size_t at = svg.find(fmt::format("id=\"{}\"", id));
  const std::size_t open = svg.find("<title>", at);
  const std::size_t close = svg.find("</title>", open);
  if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  return svg.substr(open + 7, close - open - 7);
}

std::string text_of(const std::string& svg, std::string_view id) {
  const std::size_t at = svg.find(fmt::format("id=\"{}\"", id));
  // The text runs from the end of the start tag to the next '<', so a child element would cut it
  // short.
  const std::size_t open = svg.find('>', at);
  const std::size_t close = svg.find('<', open);
  if (at == std::string::npos) return {};
  return svg.substr(open + 1, close - open - 1);
}

// The legend's ticks between its ends: "200 400 600", each at its place on the
// bar, which is 320 px wide from x = 44, "misplaced" otherwise.
std::string ticks_of(const std::string& svg, double low, double high) {
  std::string ticks;
  for (std::size_t at = svg.find("class=\"legend-tick\""); at != std::string::npos;
       at = svg.find("class=\"legend-tick\"", at + 1)) {
    const std::size_t open = svg.find('>', at);
    const std::string text = svg.substr(open + 1, svg.find('<', open) - open - 1);
    const double x = std::strtod(tag_attributes(svg, svg.rfind('<', at))["x"].c_str(), nullptr);
    // The value's share of the range, laid along the bar: from 0 to 300, a tick at 150 belongs at
    // 44 + 320 * 0.5 = 204. The ends must differ, as their difference is the divisor.
    const double expected = 44 + 320 * (std::strtod(text.c_str(), nullptr) - low) / (high - low);
    // 0.06 px leaves room for coordinates rounded to one decimal, which are off by at most 0.05.
    ticks += (ticks.empty() ? "" : " ") + (std::abs(x - expected) < 0.06 ? text : "misplaced " + text);
  }
  return ticks;
}

// What the legend says about the values: "LOW to HIGH" beside a colour scale
// ("LOW to HIGH, ticks T1 T2 ..." with ticks between), or the one value beside
// one colour ("every tile: N cycles (#rrggbb)"); empty when it shows neither.
std::string legend_of(const std::string& svg) {
  const bool scale = svg.find("id=\"legend-scale\"") != std::string::npos;
  const bool swatch = svg.find("id=\"legend-swatch\"") != std::string::npos;
  if (scale && !swatch) {
    const std::string low = text_of(svg, "legend-min");
    const std::string high = text_of(svg, "legend-max");
    // strtod stops at the first character that is not part of a number, so "300 cycles" gives 300.
    const std::string ticks = ticks_of(svg, std::strtod(low.c_str(), nullptr), std::strtod(high.c_str(), nullptr));
    return low + " to " + high + (ticks.empty() ? "" : ", ticks " + ticks);
  }
  // A swatch must come without the scale's end labels; one that still has legend-min falls through
  // to the last line and fails its comparison.
  if (swatch && !scale && svg.find("id=\"legend-min\"") == std::string::npos) {
    return fmt::format("{} ({})", text_of(svg, "legend-value"), element_with_id(svg, "legend-swatch")["fill"]);
  }
  if (!scale && !swatch) return "";
  return "both a scale and a swatch";
}

int number(const std::map<std::string, std::string>& attributes, const std::string& name) {
  const auto it = attributes.find(name);
  return it == attributes.end() ? -1 : std::stoi(it->second);
}

struct Heatmap {
  std::string svg;
  HeatmapStats stats;

  Heatmap(const ProfileReport& report, HeatmapKind kind) {
    std::ostringstream out;
    stats = write_heatmap_svg(report, kind, out);
    svg = out.str();
  }

  std::string fill(std::uint32_t tile) const { return element_with_id(svg, fmt::format("tile-{}", tile))["fill"]; }
};

// --- Profiles ------------------------------------------------------------------

CycleSample sample(ProfileStepKind kind, std::uint32_t start, std::uint32_t end) {
  CycleSample s;
  s.step.kind = kind;
  s.step.operation = "op";
  s.start_cycle = start;
  s.end_cycle = end;
  return s;
}

// The four corners of the card, a repeated tile and two entries beyond the card.
ProfileReport corner_profile() {
  // Tile 63 has two entries, worth 200 and 60 - 10 = 50 cycles, and 1472, the first number past
  // the card, is listed twice. The entries are out of order, so the tests also see whether the
  // statistics come out sorted and without repeats.
  ProfileReport report;
  report.clock_hz = 1'330'000'000;
  report.tiles = {
      {0, {sample(ProfileStepKind::Compute, 0, 100)}},
      {63, {sample(ProfileStepKind::Compute, 0, 200)}},
      {1472, {sample(ProfileStepKind::Compute, 0, 5)}},
      {64, {sample(ProfileStepKind::Exchange, 0, 300)}},
      {1471, {sample(ProfileStepKind::Compute, 0, 400)}},
      {5000, {}},
      {1472, {}},
      {63, {sample(ProfileStepKind::Compute, 10, 60)}},
  };
  return report;
}

// --- Tests ---------------------------------------------------------------------

TEST(HeatmapKindNames, ParseExactlyTheFiveLowercaseNames) {
  for (const HeatmapKind kind : {HeatmapKind::Exchange, HeatmapKind::Compute, HeatmapKind::Synchronization,
                                 HeatmapKind::Idle, HeatmapKind::Busy}) {
    SCOPED_TRACE(heatmap_kind_name(kind));
    EXPECT_EQ(parse_heatmap_kind(heatmap_kind_name(kind)), kind);
  }
  EXPECT_EQ(heatmap_kind_name(HeatmapKind::Synchronization), "synchronization");
  EXPECT_EQ(heatmap_kind_name(HeatmapKind::Busy), "busy");
  // Matching is exact: no other case, no surrounding spaces, no abbreviation or plural.
  for (const std::string_view rejected : {"", "Busy", "busy ", " idle", "sync", "exchanges", "all"}) {
    SCOPED_TRACE(rejected);
    EXPECT_EQ(parse_heatmap_kind(rejected), std::nullopt);
  }
}

TEST(HeatmapSvg, DrawsEveryTileOnceWhereItSitsOnTheCard) {
  const Heatmap heatmap(corner_profile(), HeatmapKind::Busy);

  // A multiset keeps repeats, so a tile drawn twice shows: there must be exactly 1472 ids, and
  // each number from 0 to 1471 once.
  std::multiset<int> cells;
  static const std::regex CELL_ID(R"re(id="tile-(\d+)")re");
  for (auto it = std::sregex_iterator(heatmap.svg.begin(), heatmap.svg.end(), CELL_ID); it != std::sregex_iterator();
       ++it) {
    cells.insert(std::stoi((*it)[1]));
  }
  ASSERT_EQ(cells.size(), 1472u);
  for (int tile = 0; tile < 1472; ++tile) ASSERT_EQ(cells.count(tile), 1u) << "tile " << tile;

  // Cells are placed relative to tile 0, so the margins may change without breaking this test.
  // Rows hold 64 tiles: 1407 = 21 * 64 + 63 is the last cell of row 21 and 1408 the first of row
  // 22.
  const auto origin = element_with_id(heatmap.svg, "tile-0");
  const int x0 = number(origin, "x");
  const int y0 = number(origin, "y");
  struct Case {
    std::uint32_t tile;
    int row;
    int column;
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{63, 0, 63}, Case{64, 1, 0}, Case{1407, 21, 63}, Case{1408, 22, 0}, Case{1471, 22, 63}}) {
    SCOPED_TRACE(c.tile);
    const auto cell = element_with_id(heatmap.svg, fmt::format("tile-{}", c.tile));
    EXPECT_EQ(number(cell, "x"), x0 + c.column * CELL_PX);
    EXPECT_EQ(number(cell, "y"), y0 + c.row * CELL_PX);
    EXPECT_EQ(number(cell, "width"), CELL_PX);
    EXPECT_EQ(number(cell, "height"), CELL_PX);
  }

  // The whole card, with room for its labels, fits the canvas of about 1000 px.
  const auto root = tag_attributes(heatmap.svg, heatmap.svg.find("<svg"));
  const auto last = element_with_id(heatmap.svg, "tile-1471");
  // Also fails when tile 0 is absent, since number() then gives -1.
  EXPECT_GT(x0, 0);
  EXPECT_LE(number(last, "x") + CELL_PX, number(root, "width"));
  EXPECT_LE(number(last, "y") + CELL_PX, number(root, "height"));
  EXPECT_LE(number(root, "width"), 1100);
}

TEST(HeatmapSvg, HatchesAndReportsTilesWithoutEntriesAndListsTilesBeyondTheCard) {
  const Heatmap heatmap(corner_profile(), HeatmapKind::Busy);

  EXPECT_EQ(heatmap.stats.off_card_tiles, (std::vector<std::uint32_t>{1472, 5000}));
  // Of the eight entries, 0, 63, 64 and 1471 are the distinct tiles on the card; the other 1468
  // tiles have none.
  ASSERT_EQ(heatmap.stats.missing_tiles.size(), 1472u - 4);
  EXPECT_TRUE(std::ranges::is_sorted(heatmap.stats.missing_tiles));
  for (const std::uint32_t present : {0u, 63u, 64u, 1471u}) {
    SCOPED_TRACE(present);
    EXPECT_FALSE(std::ranges::binary_search(heatmap.stats.missing_tiles, present));
    EXPECT_TRUE(heatmap.fill(present).starts_with("#"));
  }
  EXPECT_TRUE(heatmap.svg.find("<pattern id=\"missing\"") != std::string::npos);
  // Neighbours of the four present tiles, where an index off by one would show.
  for (const std::uint32_t missing : {1u, 62u, 65u, 1470u}) {
    SCOPED_TRACE(missing);
    EXPECT_TRUE(std::ranges::binary_search(heatmap.stats.missing_tiles, missing));
    EXPECT_EQ(heatmap.fill(missing), "url(#missing)");
    EXPECT_NE(tooltip_of(heatmap.svg, fmt::format("tile-{}", missing)).find("no entry in the profile"),
              std::string::npos);
  }
}

TEST(HeatmapSvg, ColoursEachTileByTheChosenKindOnTheViridisScale) {
  // Tile 0 idles most; busy must leave that out.
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  // Compute gives 150, 300, 0, 0, so tile 0 sits halfway up the scale. Idle gives tile 0 1000 -
  // 100 = 900. Busy gives 150, 300, 0, 300; with idle counted, tile 0 would reach 1050 and take
  // the top colour.
  report.tiles = {
      {0, {sample(ProfileStepKind::Compute, 0, 150), sample(ProfileStepKind::Idle, 100, 1000)}},
      {1, {sample(ProfileStepKind::Compute, 0, 300)}},
      {2, {sample(ProfileStepKind::Exchange, 10, 10)}},  // an empty sample counts 0
      {3, {sample(ProfileStepKind::Synchronization, 0, 300), sample(ProfileStepKind::Exchange, 0, 0)}},
  };
  // The colours at 0, one half and 1 of the scale; MIDDLE is what 150 of 300 gets.
  constexpr const char* LOW = "#440154";
  constexpr const char* MIDDLE = "#21908d";
  constexpr const char* HIGH = "#fde725";
  struct Case {
    HeatmapKind kind;
    std::array<const char*, 4> fills;  // tiles 0 to 3
    const char* legend;
    const char* title;
  };
  // Exchange is 0 for all four tiles, which leaves no range to scale over: the legend turns into a
  // single swatch with the lowest colour.
  const Case cases[] = {
      {HeatmapKind::Compute,
       {MIDDLE, HIGH, LOW, LOW},
       "0 cycles to 300 cycles, ticks 50 100 150 200 250",
       "Compute cycles per tile, T880 card, clock 1 GHz"},
      {HeatmapKind::Idle,
       {HIGH, LOW, LOW, LOW},
       "0 cycles to 900 cycles, ticks 100 200 300 400 500 600 700 800",
       "Idle cycles per tile, T880 card, clock 1 GHz"},
      {HeatmapKind::Busy,
       {MIDDLE, HIGH, LOW, HIGH},
       "0 cycles to 300 cycles, ticks 50 100 150 200 250",
       "Busy cycles per tile, T880 card, clock 1 GHz"},
      {HeatmapKind::Exchange,
       {LOW, LOW, LOW, LOW},
       "every tile: 0 cycles (#440154)",
       "Exchange cycles per tile, T880 card, clock 1 GHz"},
      {HeatmapKind::Synchronization,
       {LOW, LOW, LOW, HIGH},
       "0 cycles to 300 cycles, ticks 50 100 150 200 250",
       "Synchronization cycles per tile, T880 card, clock 1 GHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(heatmap_kind_name(c.kind));
    const Heatmap heatmap(report, c.kind);
    for (std::uint32_t tile = 0; tile < 4; ++tile) EXPECT_EQ(heatmap.fill(tile), c.fills[tile]) << "tile " << tile;
    EXPECT_EQ(legend_of(heatmap.svg), c.legend);
    EXPECT_EQ(text_of(heatmap.svg, "title"), c.title);
  }
}

TEST(HeatmapSvg, TheLegendTicksRoundValuesBetweenItsEnds) {
  struct Case {
    std::uint32_t low;
    std::uint32_t high;
    const char* legend;
  };
  // On the 320 px bar, 1000 of 1050 would lie 50 / 1050 * 320 = 15 px from the end and 4000000000
  // about 22 px from it: both are dropped. A tick 36 px away, 800 of 900 in the test above, stays.
  const Case cases[] = {
      // Idle cycles of the emulated GEMM: 300 and 19,276 looked alike with the ends alone.
      {300, 19'276, "300 cycles to 19276 cycles, ticks 5000 10000 15000"},
      {0, 1, "0 cycles to 1 cycles"},
      {10, 12, "10 cycles to 12 cycles, ticks 11"},
      {1000, 1004, "1000 cycles to 1004 cycles, ticks 1001 1002 1003"},
      // Ticks too close to an end to be labelled beside it are left out (1000 here, 4000000000 below).
      {0, 1050, "0 cycles to 1050 cycles, ticks 200 400 600 800"},
      {0, 4'294'967'295, "0 cycles to 4294967295 cycles, ticks 2000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    ProfileReport report;
    report.tiles = {{0, {sample(ProfileStepKind::Idle, 0, c.low)}}, {1, {sample(ProfileStepKind::Idle, 0, c.high)}}};
    EXPECT_EQ(legend_of(Heatmap(report, HeatmapKind::Idle).svg), c.legend);
  }
}

TEST(HeatmapSvg, TheLegendShowsOneColourAndOneValueWhenEveryTileIsAlike) {
  ProfileReport alike;  // every tile synchronises for 300 cycles, as the emulated GEMM does
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    alike.tiles.push_back({tile, {sample(ProfileStepKind::Synchronization, 0, 300)}});
  }
  ProfileReport sparse = alike;  // a hatched tile does not count as a value
  sparse.tiles.erase(sparse.tiles.begin() + 5);
  ProfileReport only_off_card;
  only_off_card.tiles = {{2000, {sample(ProfileStepKind::Synchronization, 0, 300)}}};
  struct Case {
    const char* what;
    const ProfileReport* report;
    const char* legend;
  };
  // Equal values have no range, so 300 takes the colour of the low end, the same that 0 has in the
  // test above. The cases point at the reports, which must outlive them.
  const Case cases[] = {
      {"every tile alike", &alike, "every tile: 300 cycles (#440154)"},
      {"alike apart from a tile without an entry", &sparse, "every tile: 300 cycles (#440154)"},
      {"no tile with an entry: no colour to explain", &only_off_card, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Heatmap heatmap(*c.report, HeatmapKind::Synchronization);
    EXPECT_EQ(legend_of(heatmap.svg), c.legend);
    // The note on hatched tiles is expected in each case, also when no tile lacks an entry.
    EXPECT_NE(text_of(heatmap.svg, "legend-missing"), "");
  }
}

TEST(HeatmapSvg, TooltipNamesTheTileAndSumsItsRepeatedEntries) {
  ProfileReport report;
  report.clock_hz = 0;
  // Exchange adds up over both entries, 10 + 5 = 15, and so does busy, which leaves out the 7 idle
  // cycles; the compute sample from 9 to 9 counts 0.
  report.tiles = {
      {65, {sample(ProfileStepKind::Exchange, 0, 10), sample(ProfileStepKind::Idle, 0, 7)}},
      {65, {sample(ProfileStepKind::Exchange, 20, 25), sample(ProfileStepKind::Compute, 9, 9)}},
  };
  const Heatmap heatmap(report, HeatmapKind::Exchange);

  const auto topology = zelk_exchange::Topology::t880();
  const auto logical = zelk_exchange::logical_for_physical(topology, 65);
  // Two layers, the lookup's result and the value inside it, must both be present before ** reads
  // the number.
  ASSERT_TRUE(logical.has_value() && logical->has_value());
  EXPECT_EQ(tooltip_of(heatmap.svg, "tile-65"), fmt::format("tile 65 (logical {})\nrow 1, column 1\n"
                                                            "exchange: 15 cycles\ncompute: 0 cycles\n"
                                                            "synchronization: 0 cycles\nidle: 7 cycles\n"
                                                            "busy: 15 cycles",
                                                            **logical));
  EXPECT_NE(text_of(heatmap.svg, "title").find("clock_hz 0"), std::string::npos);
  EXPECT_EQ(heatmap.stats.missing_tiles.size(), 1471u);
}

TEST(HeatmapSvg, IsWellFormedXmlForEveryKindOfProfile) {
  ProfileReport empty;
  ProfileReport only_off_card;
  only_off_card.tiles = {{2000, {sample(ProfileStepKind::Compute, 0, 1)}}};
  // The null pointer stands for corner_profile(), which is made after this table and put in its
  // place in the loop.
  const std::pair<const char*, const ProfileReport*> profiles[] = {
      {"corners", nullptr}, {"empty", &empty}, {"only beyond the card", &only_off_card}};
  const ProfileReport corners = corner_profile();
  const zelk_testing::ScratchDirectory scratch;
  for (const auto& [name, profile] : profiles) {
    SCOPED_TRACE(name);
    const Heatmap heatmap(profile != nullptr ? *profile : corners, HeatmapKind::Busy);
    ASSERT_NO_THROW(scratch.write_text("heatmap.svg", heatmap.svg));
    // --noout makes xmllint parse without printing the document, and malformed XML gives a
    // non-zero exit code.
    const zelk_testing::ProcessResult result =
        zelk_testing::run_process({.program = ZELK_XMLLINT,
                                   .arguments = {"--noout", scratch.file("heatmap.svg").string()},
                                   .inherit_environment = true});
    EXPECT_EQ(result.exit_code, 0) << zelk_testing::describe(result);
  }
}

TEST(HeatmapSvg, RendersToPngWithRsvgConvert) {
  const auto rsvg_convert = zelk_testing::find_program("rsvg-convert");
  // The program is looked up at run time, so a machine without it skips the test instead of
  // failing it.
  if (!rsvg_convert) GTEST_SKIP() << "rsvg-convert is not installed (Debian package librsvg2-bin)";
  const zelk_testing::ScratchDirectory scratch;
  const Heatmap heatmap(corner_profile(), HeatmapKind::Compute);
  ASSERT_NO_THROW(scratch.write_text("heatmap.svg", heatmap.svg));

  const zelk_testing::ProcessResult result =
      zelk_testing::run_process({.program = rsvg_convert->string(),
                                 .arguments = {"--format", "png", "-o", scratch.file("heatmap.png").string(),
                                               scratch.file("heatmap.svg").string()},
                                 .inherit_environment = true});
  ASSERT_EQ(result.exit_code, 0) << zelk_testing::describe(result);
  // A warning counts as a failure too, even when the exit code is 0.
  EXPECT_EQ(result.out + result.err, "") << "rsvg-convert complained";

  // A PNG of the SVG's own size: signature, then the IHDR chunk's big-endian width and height.
  const std::string png = scratch.read("heatmap.png");
  // 8 bytes of signature, 4 of chunk length, 4 of chunk type, then width at 16 and height at 20:
  // 24 bytes in all.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto big_endian = [&](std::size_t at) {
    int value = 0;
    // The cast keeps bytes above 127 from turning negative where char is signed: 0, 0, 3, 232
    // gives 3 * 256 + 232 = 1000.
    for (std::size_t i = 0; i < 4; ++i) value = value * 256 + static_cast<unsigned char>(png[at + i]);
    return value;
  };
  const auto root = tag_attributes(heatmap.svg, heatmap.svg.find("<svg"));
  EXPECT_EQ(big_endian(16), number(root, "width"));
  EXPECT_EQ(big_endian(20), number(root, "height"));
}

}  // namespace
}  // namespace zelk_package
