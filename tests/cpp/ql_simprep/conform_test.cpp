/*
 * Tests conform_scene, which moves solids and sensor points vertically onto a terrain mesh, along
 * with scene_alignment findings, JSON output, and the readers for solids, terrain and option tags.
 * With terrain at 10, a box base anywhere from 8.5 to 11.0 passes through in Auto mode; outside
 * that band it is seated with its base at terrain minus 0.5, and Force seats it regardless.
 * Non-finite input is counted first in every mode. Solids partly off the terrain are clamped or
 * skipped by the edge rule, and those wholly off it are skipped. Optionally the base is draped to
 * follow the slope.
 */
#include "ql_simprep/conform/conform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ql_simprep/conform/scene_io.hpp"

namespace {

namespace cf = ql_simprep::conform;
using cf::ConformMode;
using cf::EdgeRule;
using cf::Mesh;
using cf::Point;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A square terrain from (x0, y0) to (x1, y1), z = a + b * x at each corner (a plane).
struct Terrain {
  // Declared before mesh so that both vectors are filled before the mesh is created from them; the
  // constructor also assumes create succeeds.
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx{0, 1, 2, 0, 2, 3};
  cf::TerrainMesh mesh;

  Terrain(double x0, double y0, double x1, double y1, double a, double b)
      : xyz{x0, y0, a + b * x0, x1, y0, a + b * x1, x1, y1, a + b * x1, x0, y1, a + b * x0},
        mesh(*cf::TerrainMesh::create(xyz, idx)) {}
  // Copying is deleted, so tests pass a Terrain by reference, as run does.
  Terrain(const Terrain&) = delete;
};

// A unit-footprint box at (x, y) from z0 to z0 + h: four base corners, then four top corners.
Mesh box(double x, double y, double z0, double h = 5.0) {
  Mesh m;
  for (double z : {z0, z0 + h})
    for (auto [dx, dy] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}}) m.positions.push_back({x + dx, y + dy, z});
  m.triangles = {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}};
  return m;
}

// Reads the first position, so the mesh must not be empty.
double low(const Mesh& m) {
  double l = m.positions.front()[2];
  for (const auto& p : m.positions) l = std::min(l, p[2]);
  return l;
}

cf::Conformed run(const Terrain& t, std::vector<Mesh> solids, std::vector<Point> points, cf::ConformOptions o) {
  return cf::conform_scene(solids, points, t.mesh, o);
}

TEST(Conform, SeatedBandAtTerrainTen) {
  const Terrain t(-100, -100, 100, 100, 10, 0);
  struct Case {
    double base;
    bool moves;
  };
  // 8.49 and 11.01 as single-precision values, as the wire reader gives them.
  const Case cases[] = {{9.5, false}, {8.5, false}, {11.0, false}, {double(8.49f), true}, {double(11.01f), true}};
  for (const Case& c : cases) {
    cf::ConformOptions o;
    o.drape_base = false;
    auto out = run(t, {box(0, 0, c.base)}, {}, o);
    SCOPED_TRACE(c.base);
    if (c.moves) {
      // A seated box keeps its shape: the base goes to 10 − 0.5 = 9.5, the roof to 14.5, and the
      // lift is the distance moved, for example about 1.01 from 8.49.
      EXPECT_EQ(out.report, (cf::ConformReport{.seated = 1, .max_lift_m = std::fabs((10 - 0.5) - c.base)}));
      EXPECT_EQ(low(out.solids[0]), 9.5);
      EXPECT_EQ(out.solids[0].positions[4][2], 9.5 + 5.0);
    } else {
      EXPECT_EQ(out.report, (cf::ConformReport{.passthrough = 1}));
      EXPECT_EQ(out.solids[0], box(0, 0, c.base));
    }
  }
}

TEST(Conform, ForceAtTheSkirtSeatsWithLiftZero) {
  const Terrain t(-100, -100, 100, 100, 10, 0);
  // Force on a base already at 9.5 still counts as seated but moves nothing, so the lift is 0.
  auto out = run(t, {box(0, 0, 9.5)}, {}, {.mode = ConformMode::Force});
  EXPECT_EQ(out.report, (cf::ConformReport{.seated = 1, .max_lift_m = 0.0}));
  EXPECT_EQ(out.solids[0], box(0, 0, 9.5));
}

TEST(Conform, ClampAgainstSkipHalfOffTheTerrain) {
  // Terrain z = 10 + 0.1 x over x in [0, 100]: a box straddling x = 0 has half its vertices off it.
  const Terrain t(0, -100, 100, 100, 10, 0.1);
  Mesh straddle = box(-0.5, 0, 30);
  auto clamp = run(t, {straddle}, {}, {.drape_base = false});
  // With a positive slope, the covered half x in [0, 0.5] is lowest at x = 0.5, and Clamp seats
  // the base 0.5 below that sample.
  const double q = *t.mesh.sample_z(0.5, 0);  // lowest sample of the covered half
  EXPECT_EQ(clamp.report.seated, 1u);
  EXPECT_EQ(low(clamp.solids[0]), q - 0.5);
  auto skip = run(t, {straddle}, {}, {.edge_rule = EdgeRule::Skip, .drape_base = false});
  EXPECT_EQ(skip.report, (cf::ConformReport{.skipped_off_terrain = 1}));
  EXPECT_EQ(skip.solids[0], straddle);
  // A box wholly off the terrain is skipped even under the default edge rule.
  auto away = run(t, {box(-50, 0, 30)}, {}, {});
  EXPECT_EQ(away.report, (cf::ConformReport{.skipped_off_terrain = 1}));
}

TEST(Conform, NonFiniteFirstThenPassthroughAndEmpty) {
  const Terrain t(-100, -100, 100, 100, 10, 0);
  Mesh nan_solid = box(0, 0, 30);
  nan_solid.positions[6][0] = kNaN;
  const Mesh empty;
  for (ConformMode mode : {ConformMode::Auto, ConformMode::Force, ConformMode::Passthrough}) {
    // The NaN solid and NaN point are counted in every mode, even Passthrough, and left untouched;
    // the empty solid always counts as passthrough.
    auto out = run(t, {nan_solid, empty, box(0, 0, 30)}, {{0, 0, kNaN}, {0, 0, 30}}, {.mode = mode});
    EXPECT_EQ(out.report.skipped_non_finite, 2u);
    EXPECT_TRUE(std::isnan(out.solids[0].positions[6][0])) << "unchanged";
    EXPECT_EQ(out.solids[0].positions[0][2], 30.0) << "unchanged";
    EXPECT_TRUE(out.solids[1].positions.empty());
    if (mode == ConformMode::Passthrough) {
      EXPECT_EQ(out.report.passthrough, 3u);
      EXPECT_EQ(out.solids[2], box(0, 0, 30));
      EXPECT_EQ(out.sensor_points[1][2], 30.0);
    } else {
      EXPECT_EQ(out.report.passthrough, 1u) << "the empty solid";
      // Outside Passthrough, the box and the point at 30 are both seated, 20 m above the terrain.
      EXPECT_EQ(out.report.seated, 2u);
    }
  }
}

TEST(Conform, PointsAreDrapedOntoTheSurface) {
  const Terrain t(-100, -100, 100, 100, 10, 0);
  // A point 0.3 above terrain 10 is within its band and stays where it is in Auto.
  auto stay = run(t, {}, {{0, 0, 10.3}}, {});
  EXPECT_EQ(stay.report, (cf::ConformReport{.passthrough = 1}));
  EXPECT_EQ(stay.sensor_points[0][2], 10.3);
  auto moved = run(t, {}, {{0, 0, 10.3}, {500, 0, 3}}, {.mode = ConformMode::Force});
  // Force drapes the on-terrain point to exactly 10 with a lift of 0.3, while the point at x = 500
  // is off the terrain and keeps z = 3.
  EXPECT_EQ(moved.report, (cf::ConformReport{.seated = 1, .skipped_off_terrain = 1, .max_lift_m = std::fabs(10 - 10.3)}));
  EXPECT_EQ(moved.sensor_points[0][2], 10.0) << "no skirt for points";
  EXPECT_EQ(moved.sensor_points[1][2], 3.0);
  // A point 4 m up is outside the band, so Auto seats it with a lift of 4.
  auto far = run(t, {}, {{0, 0, 14}}, {});
  EXPECT_EQ(far.report.seated, 1u);
  EXPECT_EQ(far.report.max_lift_m, 4.0);
}

TEST(Conform, BaseDrapeFollowsTheSlope) {
  const Terrain t(-100, -100, 100, 100, 10, 0.1);
  auto out = run(t, {box(0, 0, 40)}, {}, {});
  ASSERT_EQ(out.report.seated, 1u);
  // With slope 0.1, the corners at x = 0 give the lowest sample, which fixes the rigid shift used
  // for the lift and the roof.
  const double q = *t.mesh.sample_z(0, 0);
  EXPECT_EQ(out.report.max_lift_m, std::fabs((q - 0.5) - 40));
  const Mesh& m = out.solids[0];
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Each base vertex lands 0.5 below its own terrain sample, so base corners at x = 1 sit 0.1
    // higher than those at x = 0.
    EXPECT_EQ(m.positions[i][2], *t.mesh.sample_z(m.positions[i][0], m.positions[i][1]) - 0.5);
    EXPECT_EQ(m.positions[i + 4][2], (40 + 5) + ((q - 0.5) - 40)) << "roof keeps the rigid shift";
  }
}

TEST(Conform, BaseDrapeAbandonedWhenATargetReachesTheRoof) {
  // Slope 1: the corners at x + 1 stand 1 m higher, as high as the seated roof of a 1 m box.
  const Terrain t(-100, -100, 100, 100, 10, 1.0);
  auto out = run(t, {box(0, 0, 40, 1.0)}, {}, {});
  ASSERT_EQ(out.report.seated, 1u);
  // A 1 m box seated from q = 10 has its roof at 10.5, which is exactly the draped target 11 − 0.5
  // for the corners at x = 1, so the whole box takes the rigid shift instead.
  const double shift = (*t.mesh.sample_z(0, 0) - 0.5) - 40;
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out.solids[0].positions[i][2], box(0, 0, 40, 1.0).positions[i][2] + shift);
  // Fewer than three base vertices, or no vertex above the base band: nothing is draped.
  Mesh flat = box(0, 0, 40, 0.25);
  auto rigid = run(t, {flat}, {}, {});
  // Each vertex moved by the same amount as vertex 0, so the box stayed rigid.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rigid.solids[0].positions[i][2] - flat.positions[i][2], rigid.solids[0].positions[0][2] - 40);
}

TEST(Conform, SixtyFourSolidsMatchOneByOne) {
  const Terrain t(-100, -100, 100, 100, 10, 0.05);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> pos(-120, 110), z(-20, 40);
  std::vector<Mesh> solids;
  // Positions from −120 to 110 put some boxes partly or wholly past the ±100 terrain edge; box 5
  // is emptied and box 11 gets a NaN, to cover every outcome.
  for (int i = 0; i < 97; ++i) solids.push_back(box(pos(rng), pos(rng), z(rng), 1 + (i % 7)));
  solids[5].positions.clear();
  solids[11].positions[2][2] = kNaN;
  for (ConformMode mode : {ConformMode::Auto, ConformMode::Force}) {
    for (EdgeRule rule : {EdgeRule::Clamp, EdgeRule::Skip}) {
      const cf::ConformOptions o{.mode = mode, .edge_rule = rule};
      auto all = cf::conform_scene(solids, {}, t.mesh, o);
      cf::ConformReport sum;
      for (std::size_t i = 0; i < solids.size(); ++i) {
        // Each solid is conformed alone, and the result must match its place in the whole-scene
        // run.
        auto one = cf::conform_scene(std::span(&solids[i], 1), {}, t.mesh, o);
        EXPECT_EQ(all.solids[i].positions.size(), one.solids[0].positions.size());
        for (std::size_t k = 0; k < one.solids[0].positions.size(); ++k)
          for (int c = 0; c < 3; ++c)
            EXPECT_TRUE(std::memcmp(&all.solids[i].positions[k][c], &one.solids[0].positions[k][c], 8) == 0);
        sum.seated += one.report.seated;
        sum.passthrough += one.report.passthrough;
        sum.skipped_off_terrain += one.report.skipped_off_terrain;
        sum.skipped_non_finite += one.report.skipped_non_finite;
        sum.max_lift_m = std::max(sum.max_lift_m, one.report.max_lift_m);
      }
      // The scene report must equal the per-solid counts summed and their largest lift.
      EXPECT_EQ(all.report, sum);
      // Requires real seating to have happened, so the comparison is not satisfied by passthrough
      // alone.
      EXPECT_GT(sum.seated, 10u);
    }
  }
}

TEST(ConformAlignment, FindingsOfTheBand) {
  const Terrain t(-100, -100, 100, 100, 10, 0);
  std::vector<Mesh> solids{box(0, 0, 8.5), box(0, 0, 12.0), Mesh{}, box(0, 0, 8.0), box(500, 0, 3), box(0, 0, 11.0)};
  std::vector<Point> points{{0, 0, 11.0}, {0, 0, 11.5}, {0, 0, 8.5}, {500, 0, 1}, {0, 0, kNaN}, {kNaN, 0, 10}};
  // With 0.5 and 1.0, box bases 8.5 and 11.0 give no finding, the same band as in seating, and box
  // residuals are measured from 9.5 (12 − 9.5 = 2.5). Point residuals are measured from the
  // terrain itself (11.5 − 10 = 1.5), so 11.0 passes. Off-terrain items get a null terrain_z,
  // non-finite ones a null base_z, and the empty solid gives nothing.
  auto f = cf::scene_alignment(solids, points, t.mesh, 0.5, 1.0);
  EXPECT_EQ(cf::findings_json(f),
            R"([{"index":1,"kind":"building","base_z":12.0,"terrain_z":10.0,"residual_m":2.5},)"
            R"({"index":3,"kind":"building","base_z":8.0,"terrain_z":10.0,"residual_m":-1.5},)"
            R"({"index":4,"kind":"building","base_z":3.0,"terrain_z":null,"residual_m":null},)"
            R"({"index":1,"kind":"sensor_point","base_z":11.5,"terrain_z":10.0,"residual_m":1.5},)"
            R"({"index":2,"kind":"sensor_point","base_z":8.5,"terrain_z":10.0,"residual_m":-1.5},)"
            R"({"index":3,"kind":"sensor_point","base_z":1.0,"terrain_z":null,"residual_m":null},)"
            R"({"index":4,"kind":"sensor_point","base_z":null,"terrain_z":10.0,"residual_m":null},)"
            R"({"index":5,"kind":"sensor_point","base_z":10.0,"terrain_z":null,"residual_m":null}])");
  Mesh nan_base = box(0, 0, 9.5);
  nan_base.positions[7][2] = kNaN;
  // A single NaN base vertex makes the whole base_z null, even though the other base vertices are
  // finite.
  EXPECT_EQ(cf::findings_json(cf::scene_alignment(std::span(&nan_base, 1), {}, t.mesh, 0.5, 1.0)),
            R"([{"index":0,"kind":"building","base_z":null,"terrain_z":10.0,"residual_m":null}])");
}

TEST(ConformAlignment, ASeatedSceneIsAligned) {
  const Terrain t(-100, -100, 100, 100, 10, 0.05);
  std::vector<Mesh> solids{box(0, 0, 40), box(20, 20, -30), box(-50, 3, 9)};
  std::vector<Point> points{{1, 2, 50}, {3, 4, -5}};
  for (ConformMode mode : {ConformMode::Auto, ConformMode::Force}) {
    auto out = cf::conform_scene(solids, points, t.mesh, {.mode = mode, .drape_base = false});
    // After seating with no drape, every solid and point falls within the band, so alignment
    // reports nothing in either mode.
    EXPECT_EQ(cf::findings_json(cf::scene_alignment(out.solids, out.sensor_points, t.mesh, 0.5, 1.0)), "[]");
  }
}

TEST(ConformIo, ReadSolidsErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Parse and structure errors carry line and column, while per-solid errors are prefixed with the
  // solid id and carry no position.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a solids object {uuid: {...}} at line 1 column 0"},
      {"{\"a\":{},\n  \"a\":{}}", "duplicate solid id 'a' at line 2 column 5"},
      {"{\"b\":{\"coordinates\":[0,0,0],\"indices\":[]}} x", "trailing characters at line 1 column 44"},
      {"{\"a\":{\"coordinates\":[0,0]}, \"b\":{}}", "solid a: coordinates length not a multiple of 3"},
      {"{\"a\":{\"coordinates\":[0,0,0],\"indices\":[0,0,1]}}", "solid a: index 1 out of range: the mesh has 1 vertices"},
      {"{\"a\":1}", "solid a: missing coordinates / coordinates_bin"},
      {"{\"a\":{}, \"b\":", "EOF while parsing a value at line 1 column 13"},
  };
  for (const Case& c : cases) {
    auto r = cf::read_solids(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  auto ok = cf::read_solids(" {\"z\":{\"coordinates\":[0,0,0,1,0,0,0,1,0],\"indices\":[0,1,2]},\"a\":{\"coordinates\":[],\"indices\":[]}} ");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // Ids keep document order, "z" before "a", rather than being sorted.
  EXPECT_EQ(ok->ids, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(ok->meshes[0].triangles.size(), 1u);
  EXPECT_TRUE(ok->meshes[1].positions.empty());
}

TEST(ConformIo, TerrainRefusals) {
  const std::vector<double> xyz{0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<double> nan_xyz{0, 0, 0, 1, 0, kNaN, 0, 1, 0};
  const std::vector<std::uint32_t> tri{0, 1, 2}, oob{0, 1, 3}, short_idx{0, 1};
  EXPECT_TRUE(cf::terrain(xyz, tri).has_value());
  // Empty or short coordinates, a coordinate count not divisible by 3, an index count not
  // divisible by 3, an out-of-range index, and a NaN coordinate all give the one kMalformedTerrain
  // error.
  for (auto [c, i] : {std::pair{std::span<const double>(), std::span<const std::uint32_t>(tri)},
                      {std::span<const double>(xyz), std::span<const std::uint32_t>()},
                      {std::span<const double>(xyz).first(8), std::span<const std::uint32_t>(tri)},
                      {std::span<const double>(xyz), std::span<const std::uint32_t>(short_idx)},
                      {std::span<const double>(xyz), std::span<const std::uint32_t>(oob)},
                      {std::span<const double>(nan_xyz), std::span<const std::uint32_t>(tri)}}) {
    auto t = cf::terrain(c, i);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), cf::kMalformedTerrain);
  }
}

TEST(ConformIo, JsonOfAConformedScene) {
  const Terrain t(-100, -100, 100, 100, 10, 0);
  Mesh tri;
  tri.positions = {{0, 0, 20}, {1, 0, 20}, {0, 1, 21}};
  tri.triangles = {{0, 1, 2}};
  auto out = cf::conform_scene(std::span(&tri, 1), std::vector<Point>{{0, 0, kNaN}, {0.5, 0, 10}}, t.mesh,
                               {.drape_base = false});
  const std::string ids[] = {"a\"b"};
  // The id's quote is escaped. The triangle's lowest z of 20 is seated to 9.5, a shift of −10.5
  // that puts the third vertex at 10.5. The NaN point is written as null and counted as
  // non-finite, while the point at z = 10 lies within the band and passes through.
  EXPECT_EQ(cf::conform_json(ids, out),
            R"({"solids":{"a\"b":{"coordinates":[0.0,0.0,9.5,1.0,0.0,9.5,0.0,1.0,10.5],"indices":[0,1,2]}},)"
            R"("sensor_points":[[0.0,0.0,null],[0.5,0.0,10.0]],)"
            R"("report":{"seated":1,"passthrough":1,"skipped_off_terrain":0,"skipped_non_finite":1,"max_lift_m":10.5}})");
}

TEST(ConformIo, TagsParse) {
  // Tags match only in lowercase, so "Auto" is not recognized and an empty string gives no rule.
  EXPECT_EQ(cf::parse_mode("force"), ConformMode::Force);
  EXPECT_EQ(cf::parse_mode("Auto"), std::nullopt);
  EXPECT_EQ(cf::parse_edge_rule("skip"), EdgeRule::Skip);
  EXPECT_EQ(cf::parse_edge_rule(""), std::nullopt);
}

}  // namespace
