// The site assignment: membership, ownership, shrink band, context and solids, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"
#include "ql_geo/tiling/site_assign_grid/site_assign_grid.hpp"

namespace {

using namespace ql_geo::tiling;
using site_assign::Box;
using site_assign::PackedGroup;
using site_assign::SiteAssignment;
using tiles::TileEntry;

constexpr double kLon = 8.54, kLat = 47.37;

// Each entry a two-vertex mesh spanning its box.
PackedGroup boxes(const std::vector<std::pair<std::string, Box>>& entries) {
  PackedGroup g;
  g.offsets.push_back(0);
  for (const auto& [id, b] : entries) {
    g.ids.push_back(id);
    for (double v : {b[0], b[1], 0.0, b[2], b[3], 5.0}) g.coordinates.push_back(v);
    g.offsets.push_back(g.coordinates.size());
  }
  return g;
}

PackedGroup empty_group() { return PackedGroup{{}, {}, {0}}; }

SiteAssignment build(const std::vector<TileEntry>& tiles, PackedGroup b, PackedGroup c = empty_group(),
                     double inference = 512, double context = 512, double step = 256, double lat = kLat) {
  auto s = SiteAssignment::build(tiles, inference, context, step, kLon, lat, std::move(b), std::move(c));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return std::move(*s);
}

std::vector<std::string> ids(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(SiteAssignmentBuild, EmptyTileList) {
  auto s = build({}, boxes({{"a", {0, 0, 10, 10}}}), boxes({{"c", {0, 0, 1, 1}}, {"u", {0, 0, NAN, 1}}}));
  EXPECT_EQ(s.tile_count(), 0u);
  EXPECT_EQ(s.undecidable_context, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(s.unowned.empty());
  EXPECT_EQ(s.tile_ids(0).error(), "tile index 0 is outside the 0 tiles");
  EXPECT_TRUE(s.terrain_solids(0).empty());
}

TEST(SiteAssignmentBuild, TileFramesAndCoreExtents) {
  // 2 x 2 wind grid: (0, 0) has east and north neighbours, (1, 1) none.
  std::vector<TileEntry> tiles = {{0, 0, "a"}, {0, 1, "b"}, {1, 0, "c"}, {1, 1, "d"}};
  auto s = build(tiles, empty_group());
  const auto site = ql_geo::project::LocalFrame::at(kLon, kLat);
  for (std::size_t t = 0; t < 4; ++t) {
    const auto& f = s.frames[t];
    auto a = site_assign_grid::tile_reanchor(site, tiles[t].row, tiles[t].col, 512, 256);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(f.scale, a->scale);
    EXPECT_EQ(f.dx, a->dx);
    EXPECT_EQ(f.dy, a->dy);
    const double x_sw = (tiles[t].col + 0.5) * 256 - 256, y_sw = (tiles[t].row + 0.5) * 256 - 256;
    EXPECT_EQ(f.context_box, (Box{x_sw, y_sw, 512 + x_sw, 512 + y_sw}));
  }
  EXPECT_EQ(s.frames[0].core_x, 512 * s.frames[0].scale);
  EXPECT_EQ(s.frames[0].core_y, s.frames[0].dy - s.frames[2].dy);
  EXPECT_NEAR(s.frames[0].core_y, 256, 1e-6);
  EXPECT_EQ(s.frames[3].core_x, 512.0);  // east edge
  EXPECT_EQ(s.frames[3].core_y, 512.0);  // north edge
  EXPECT_EQ(s.frames[1].core_x, 512.0);
  EXPECT_EQ(s.frames[2].core_y, 512.0);
}

TEST(SiteAssignmentBuild, CoreDemotedAndTouching) {
  // A building centred 300 m east of tile (0, 0)'s west edge (site x 172): core there, demoted in
  // the east neighbour, where its centre lies about 44 m from the west edge.
  std::vector<TileEntry> tiles = {{0, 0, "w"}, {0, 1, "e"}};
  auto b = boxes({{"m", {170, -2, 174, 2}}, {"touch", {384, 0, 390, 10}}, {"far", {700, 0, 710, 10}}});
  auto s = build(tiles, b);
  EXPECT_EQ(s.members[0], (std::vector<std::size_t>{0}));  // "touch" meets (0, 0)'s east edge only
  EXPECT_EQ(s.members[1], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(s.core[0], (std::vector<std::size_t>{0}));
  EXPECT_EQ(s.demoted[1], (std::vector<std::size_t>{0}));
  EXPECT_EQ(s.core[1], (std::vector<std::size_t>{1}));
  const auto& f = s.frames[1];
  EXPECT_NEAR(((170 * f.scale + f.dx) + (174 * f.scale + f.dx)) * 0.5, 44.0, 0.01);
  // Reversing the list swaps the roles.
  auto r = build({{0, 1, "e"}, {0, 0, "w"}}, b);
  EXPECT_EQ(r.core[0], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.demoted[1], (std::vector<std::size_t>{0}));
  EXPECT_TRUE(r.core[1].empty());
  auto ids0 = s.tile_ids(1).value();
  EXPECT_EQ(ids(ids0.members), (std::vector<std::string>{"m", "touch"}));
  EXPECT_EQ(ids(ids0.demoted), (std::vector<std::string>{"m"}));
  EXPECT_EQ(ids0.tile_id, "e");
  EXPECT_EQ(ids0.solids_bbox, (Box{170, -2, 390, 10}));
  EXPECT_EQ(s.tile_ids(2).error(), "tile index 2 is outside the 2 tiles");
}

// A site box [lo, hi] (lo fixed 6 m west of the target) whose centre lies exactly at `cx` in the
// frame, if one exists nearby.
std::optional<std::pair<double, double>> box_with_centre(const site_assign_grid::TileFrame& f, double cx) {
  const double mid = (cx - f.dx) / f.scale, lo = mid - 6;
  auto centre = [&](double hi) { return ((lo * f.scale + f.dx) + (hi * f.scale + f.dx)) * 0.5; };
  for (double dir : {INFINITY, -INFINITY}) {
    double hi = mid + 6;
    for (int k = 0; k < 400; ++k, hi = std::nextafter(hi, dir))
      if (centre(hi) == cx) return std::pair{lo, hi};
  }
  return std::nullopt;
}

TEST(SiteAssignmentBuild, ShrinkBandAndUnowned) {
  // Step 600 > inference 512 leaves gaps between cores; tiles north of the site have a scale
  // below 1, so the east core (512 x scale) stops just short of the nominal square.
  // A centre exactly on core_x is reachable only when core_x sits on the centres' grid of
  // representable values; take the first row where it does.
  std::vector<TileEntry> tiles;
  site_assign_grid::TileFrame f;
  std::optional<std::pair<double, double>> on_edge;
  std::uint64_t row = 1;
  for (; row < 40 && !on_edge; ++row) {
    tiles = {{row, 0, "a"}, {row, 1, "b"}};
    f = build(tiles, empty_group(), empty_group(), 512, 512, 600).frames[0];
    on_edge = box_with_centre(f, f.core_x);
  }
  --row;
  ASSERT_LT(f.scale, 1.0);
  ASSERT_LT(f.core_x, 512.0);
  ASSERT_TRUE(on_edge.has_value());
  const double band = ((f.core_x + 512.0) * 0.5 - f.dx) / f.scale;
  const double y = (row + 0.5) * 600 - 256 + 100;  // 100 m north of the tiles' south edge
  auto s = build(tiles,
                 boxes({{"edge", {on_edge->first, y, on_edge->second, y}}, {"band", {band - 6, y, band + 6, y}},
                        {"core", {100, y, 101, y + 1}}}),
                 empty_group(), 512, 512, 600);
  EXPECT_EQ(s.members[0], (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(s.core[0], (std::vector<std::size_t>{2}));
  EXPECT_EQ(s.shrink_band[0], (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(s.members[1].empty());
  EXPECT_EQ(s.unowned, (std::vector<std::string>{"edge", "band"}));
}

TEST(SiteAssignmentBuild, ContextEntries) {
  std::vector<TileEntry> tiles = {{0, 0, "a"}, {0, 1, "b"}};
  PackedGroup ctx = boxes({{"m", {5000, 5000, 5001, 5001}},     // same id as a member: dropped
                           {"in", {-100, 0, -90, 10}},         // only (0, 0)
                           {"out", {9000, 0, 9001, 1}},        // nowhere
                           {"nan", {0, 0, NAN, 1}},            // undecidable
                           {"inf", {0, 0, INFINITY, 1}}});     // undecidable
  ctx.ids.push_back("empty");  // an empty range: undecidable, no box
  ctx.offsets.push_back(ctx.coordinates.size());
  ctx.ids.push_back("ragged");  // not whole vertices: undecidable
  ctx.coordinates.insert(ctx.coordinates.end(), {1, 2, 3, 4});
  ctx.offsets.push_back(ctx.coordinates.size());
  auto s = build(tiles, boxes({{"m", {0, 0, 10, 10}}, {"nan", {NAN, 0, 1, 1}}}), std::move(ctx));
  EXPECT_EQ(s.undecidable_context, (std::vector<std::size_t>{3, 4, 5, 6}));
  EXPECT_EQ(s.context[0], (std::vector<std::size_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(s.context[1], (std::vector<std::size_t>{3, 4, 5, 6}));
  EXPECT_EQ(s.members[0], (std::vector<std::size_t>{0}));  // the NaN building is nobody's member
  // Terrain solids: members widened by context boxes, undecidable ones with a box included.
  auto solids = s.terrain_solids(2);
  ASSERT_EQ(solids.size(), 2u);
  EXPECT_EQ(solids[0], (Box{-100, 0, INFINITY, 10}));
  EXPECT_EQ(solids[1], (Box{0, 0, INFINITY, 1}));
  auto lone = build({{5, 5, "x"}}, boxes({}), empty_group());
  EXPECT_EQ(lone.terrain_solids(1), (std::vector<std::optional<Box>>{std::nullopt}));
}

TEST(SiteAssignmentBuild, RepeatedPairGetsFramesButOnlyTheLastEntryIsOffered) {
  std::vector<TileEntry> tiles = {{0, 0, "first"}, {0, 0, "last"}};
  auto s = build(tiles, boxes({{"a", {0, 0, 10, 10}}}), boxes({{"u", {0, 0, NAN, 1}}}));
  EXPECT_EQ(s.frames.size(), 2u);
  EXPECT_TRUE(s.members[0].empty());
  EXPECT_EQ(s.members[1], (std::vector<std::size_t>{0}));
  EXPECT_EQ(s.context[0], (std::vector<std::size_t>{0}));
}

TEST(SiteAssignmentBuild, Refusals) {
  auto b = PackedGroup::from_bytes("buildings", {"a"}, std::string(20, '\0'), std::vector<std::uint32_t>{0, 3});
  EXPECT_EQ(b.error(), "buildings: the coordinate buffer must be whole little-endian f64 values, got 20 bytes");
  double xyz[3] = {1.5, -2.0, 3.0};
  auto ok = PackedGroup::from_bytes("buildings", {"a"}, std::string_view(reinterpret_cast<char*>(xyz), 24),
                                    std::vector<std::uint32_t>{0, 3});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->coordinates, (std::vector<double>{1.5, -2.0, 3.0}));
  EXPECT_EQ(ok->offsets, (std::vector<std::uint64_t>{0, 3}));

  const struct {
    PackedGroup b;
    PackedGroup c;
    double lat;
    const char* message;
  } cases[] = {
      {PackedGroup{{"a", "b"}, {1, 2, 3, 4, 5, 6}, {0, 6}}, empty_group(), kLat,
       "buildings: offsets must have one more entry than ids (2 ids, 2 offsets)"},
      {PackedGroup{{"a"}, {1, 2, 3}, {1, 3}}, empty_group(), kLat, "buildings: offsets must run from 0 to the buffer length 3"},
      {PackedGroup{{"a"}, {1, 2, 3}, {0, 2}}, empty_group(), kLat, "buildings: offsets must run from 0 to the buffer length 3"},
      {PackedGroup{{"a", "b"}, {1, 2, 3}, {0, 4, 3}}, empty_group(), kLat, "buildings: offsets must not decrease"},
      {empty_group(), PackedGroup{{"a"}, {}, {}}, kLat,
       "context_geometry: offsets must have one more entry than ids (1 ids, 0 offsets)"},
      {empty_group(), empty_group(), 90.0, "frame origin latitude 90 is polar: the east-west scale vanishes there"},
      {empty_group(), empty_group(), 91.0, "frame origin must be a finite lon/lat pair with |lat| <= 90, got (8.54, 91)"},
  };
  for (const auto& c : cases) {
    auto s = SiteAssignment::build(std::vector<TileEntry>{{0, 0, "t"}}, 512, 512, 256, kLon, c.lat, c.b, c.c);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
}

}  // namespace
