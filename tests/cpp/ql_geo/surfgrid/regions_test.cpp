// Surface regions and their frames: selection by mode and version, coplanar growth across shared
// edges only, the canonical order, wall and roof axes, the ground-level test and grid counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "ql_geo/surfgrid/work/work.hpp"
#include "synth_fixtures.hpp"

namespace {

namespace sg = ql_geo::surfgrid;
namespace work = ql_geo::surfgrid::work;
using ql_geo::mesh_clean::MeshCleaning;
using synth_fixtures::Mesh;
using Vec3 = std::array<double, 3>;

work::MeshRegions regions_of(const Mesh& m, sg::Mode mode, std::uint32_t version = 7, double floor = -100.0,
                             double g = 1.0, MeshCleaning cleaning = MeshCleaning::Auto) {
  static ql_geo::surfgrid::prep::Prepped keep;
  keep = synth_fixtures::prepared(m, "b", cleaning);
  return work::MeshRegions::create(keep, mode, version, floor, g);
}

TEST(SurfgridRegions, UnitCubeByModeAndVersion) {
  const Mesh cube = synth_fixtures::box(0, 0, 0, 1, 1, 1);
  struct Case {
    sg::Mode mode;
    std::uint32_t version;
    std::size_t regions;
  } cases[] = {{sg::Mode::Facades, 7, 5}, {sg::Mode::Facades, 5, 4}, {sg::Mode::Roofs, 7, 1},
               {sg::Mode::All, 7, 6},     {sg::Mode::All, 5, 5},     {sg::Mode::All, 6, 5}};
  for (const auto& c : cases) {
    auto r = regions_of(cube, c.mode, c.version);
    EXPECT_EQ(r.regions.size(), c.regions) << int(c.mode.number()) << " v" << c.version;
    for (const auto& region : r.regions) EXPECT_EQ(region.size(), 2u);
    EXPECT_EQ(r.frames.size(), r.regions.size());
  }
  // Facades of version 7 are the four walls plus the underside, which has no frame on the floor.
  auto v7 = regions_of(cube, sg::Mode::Facades, 7, 0.0);
  int framed = 0;
  for (const auto& f : v7.frames) framed += f.has_value();
  EXPECT_EQ(framed, 4);
  auto walls = regions_of(cube, sg::Mode::Facades, 5);
  for (const auto& region : walls.regions) EXPECT_NEAR(walls.normals[region[0]][2], 0.0, 1e-12);
}

TEST(SurfgridRegions, SelectionThresholdsAreInclusive) {
  EXPECT_TRUE(work::selects(sg::Mode::Facades, 7, 0.5));
  EXPECT_FALSE(work::selects(sg::Mode::Roofs, 7, 0.5));
  EXPECT_TRUE(work::selects(sg::Mode::Roofs, 7, std::nextafter(0.5, 1.0)));
  EXPECT_TRUE(work::selects(sg::Mode::Facades, 5, -0.5));
  EXPECT_FALSE(work::selects(sg::Mode::Facades, 5, -0.6));
  EXPECT_TRUE(work::selects(sg::Mode::Facades, 7, -0.6));
  EXPECT_FALSE(work::selects(sg::Mode::All, 6, -0.6));
}

TEST(SurfgridRegions, OnlySharedEdgesJoin) {
  // Two coplanar triangles touching at one vertex.
  Mesh touch;
  touch.coordinates = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {2, 0, 0}, {1, 0, -1}};
  touch.triangles = {{0, 1, 2}, {1, 3, 4}};
  EXPECT_EQ(regions_of(touch, sg::Mode::Facades).regions.size(), 2u);
  // The two halves of a wall quad with their own copies of the shared corners, kept unwelded.
  Mesh split;
  split.coordinates = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  split.triangles = {{0, 1, 2}, {3, 4, 5}};
  EXPECT_EQ(regions_of(split, sg::Mode::Facades, 7, -100, 1, MeshCleaning::Off).regions.size(), 2u);
  EXPECT_EQ(regions_of(split, sg::Mode::Facades, 7, -100, 1, MeshCleaning::Auto).regions.size(), 1u);
}

// Two triangles with legs `leg` sharing the edge along z, the second folded by `degrees`.
Mesh fold(double degrees, double leg) {
  const double a = degrees * std::numbers::pi / 180.0;
  Mesh m;
  m.coordinates = {{0, 0, 0}, {0, 0, leg}, {-leg, 0, 0}, {leg * std::cos(a), -leg * std::sin(a), 0}};
  m.triangles = {{0, 1, 2}, {0, 3, 1}};
  return m;
}

TEST(SurfgridRegions, FoldAngles) {
  EXPECT_EQ(regions_of(fold(4, 0.1), sg::Mode::Facades, 7, -100, 1, MeshCleaning::Off).regions.size(), 1u);
  EXPECT_EQ(regions_of(fold(6, 0.1), sg::Mode::Facades, 7, -100, 1, MeshCleaning::Off).regions.size(), 2u);
  // Large triangles: the neighbour's centroid leaves the seed's plane by more than 2 cm.
  EXPECT_EQ(regions_of(fold(4, 10), sg::Mode::Facades, 7, -100, 1, MeshCleaning::Off).regions.size(), 2u);
}

TEST(SurfgridRegions, CoplanarPanelsThroughAnUnselectedStrip) {
  // Two roof panels at z = 5 joined by a ridge whose slopes are too steep to be roofs.
  Mesh m;
  m.coordinates = {{0, 0, 5}, {1, 0, 5}, {1, 1, 5}, {0, 1, 5}, {1.5, 0, 6}, {1.5, 1, 6},
                   {2, 0, 5}, {2, 1, 5}, {3, 0, 5}, {3, 1, 5}};
  m.triangles = {{0, 1, 2}, {0, 2, 3}, {1, 4, 5}, {1, 5, 2}, {4, 6, 7}, {4, 7, 5}, {6, 8, 9}, {6, 9, 7}};
  auto roofs = regions_of(m, sg::Mode::Roofs, 7, -100, 1, MeshCleaning::Off);
  ASSERT_EQ(roofs.regions.size(), 2u);
  EXPECT_EQ(roofs.regions[0], (std::vector<std::uint64_t>{0, 1}));  // equal keys: seed order
  EXPECT_EQ(roofs.regions[1], (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(regions_of(m, sg::Mode::All, 7, -100, 1, MeshCleaning::Off).regions.size(), 4u);
}

TEST(SurfgridRegions, CanonicalOrderOfTheCube) {
  auto r = regions_of(synth_fixtures::box(0, 0, 0, 1, 1, 1), sg::Mode::All, 7);
  // Keys ascend by the rounded normal: -x, -y, -z, +z, +y, +x.
  std::vector<Vec3> normals;
  for (const auto& region : r.regions) normals.push_back(r.normals[region[0]]);
  const std::vector<Vec3> expected = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  ASSERT_EQ(normals.size(), expected.size());
  for (std::size_t i = 0; i < normals.size(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(normals[i][c], expected[i][c], 1e-12) << i;
}

void expect_axis(const Vec3& got, const Vec3& want) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-12) << c;
}

TEST(SurfgridFrames, WallAxes) {
  auto r = regions_of(synth_fixtures::box(0, 0, 0, 1, 1, 1), sg::Mode::Facades, 5);
  ASSERT_EQ(r.frames.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& f = *r.frames[k];
    EXPECT_FALSE(f.up || f.down);
    expect_axis(f.v, {0, 0, 1});
    if (f.normal[0] > 0.5) expect_axis(f.u, {0, 1, 0});
    if (f.normal[1] < -0.5) expect_axis(f.u, {1, 0, 0});
  }
}

TEST(SurfgridFrames, RotatedRoofFollowsItsSides) {
  const double a = 30.0 * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  auto at = [&](double x, double y) { return Vec3{x * c - y * s, x * s + y * c, 10.0}; };
  Mesh m;
  m.add_quad(at(0, 0), at(6, 0), at(6, 4), at(0, 4));
  auto r = regions_of(m, sg::Mode::Roofs, 7, 0.0, 1.0);
  ASSERT_EQ(r.frames.size(), 1u);
  ASSERT_TRUE(r.frames[0]);
  const auto& f = *r.frames[0];
  EXPECT_TRUE(f.up);
  const bool along_long = std::fabs(f.u[0] * c + f.u[1] * s) > 0.999999;
  const bool along_short = std::fabs(-f.u[0] * s + f.u[1] * c) > 0.999999;
  EXPECT_TRUE(along_long || along_short);
  EXPECT_EQ(f.nu * f.nv, 24u);
  EXPECT_EQ(along_long ? f.nu : f.nv, 6u);
}

TEST(SurfgridFrames, GroundLevelTest) {
  auto roof_at = [](double z) {
    Mesh m;
    m.add_quad({0, 0, z}, {2, 0, z}, {2, 2, z}, {0, 2, z});
    return m;
  };
  EXPECT_FALSE(regions_of(roof_at(3.5), sg::Mode::Roofs, 7, 3.0).frames[0]);
  EXPECT_TRUE(regions_of(roof_at(3.51), sg::Mode::Roofs, 7, 3.0).frames[0]);
  // The bottom face of a building on the floor has no frame; its walls do.
  auto cube = regions_of(synth_fixtures::box(0, 0, 0, 1, 1, 1), sg::Mode::All, 7, 0.0);
  int absent = 0;
  for (const auto& f : cube.frames) absent += !f;
  EXPECT_EQ(absent, 1);
  // A sloped roof from z = 0.3 up to z = 3: its lowest vertex is at floor level.
  Mesh slope;
  slope.add_quad({0, 0, 0.3}, {3, 0, 0.3}, {3, 2.7, 3.0}, {0, 2.7, 3.0});
  EXPECT_FALSE(regions_of(slope, sg::Mode::Roofs, 6, 0.0).frames[0]);
  EXPECT_FALSE(regions_of(slope, sg::Mode::Roofs, 5, 0.0).frames[0]);
  EXPECT_TRUE(regions_of(slope, sg::Mode::Roofs, 7, 0.0).frames[0]);
}

TEST(SurfgridFrames, GridCounts) {
  const Mesh w = synth_fixtures::wall(10, 0.5);
  auto at1 = regions_of(w, sg::Mode::Facades, 7, -100, 1.0);
  EXPECT_EQ(at1.frames[0]->nu, 10u);
  EXPECT_EQ(at1.frames[0]->nv, 1u);
  EXPECT_EQ(at1.frames[0]->nu32, 10u);
  EXPECT_EQ(regions_of(w, sg::Mode::Facades, 7, -100, 3.0).frames[0]->nu, 4u);
  // A tiny grid: u64 counts beyond u32 are clamped for the loops, and their product saturates.
  auto tiny = regions_of(w, sg::Mode::Facades, 7, -100, 1e-12);
  EXPECT_EQ(tiny.frames[0]->nu, 10000000000000u);
  EXPECT_EQ(tiny.frames[0]->nu32, 4294967295u);
  EXPECT_EQ(tiny.frames[0]->nv, 500000000000u);
  EXPECT_EQ(work::region_cells(tiny.frames[0]), std::numeric_limits<std::uint64_t>::max());
  work::WorkFrame huge;
  huge.nu = huge.nv = std::uint64_t{1} << 40;
  EXPECT_EQ(work::region_cells(huge), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(work::region_cells(std::nullopt), 0u);
  // NaN and non-positive grids never make a count undefined.
  auto nan = regions_of(w, sg::Mode::Facades, 7, -100, std::nan(""));
  EXPECT_EQ(nan.frames[0]->nu, 1u);
  EXPECT_EQ(nan.frames[0]->nu32, 1u);
  EXPECT_EQ(regions_of(w, sg::Mode::Facades, 7, -100, -1.0).frames[0]->nu, 1u);
  EXPECT_EQ(regions_of(w, sg::Mode::Facades, 7, -100, 0.0).frames[0]->nu, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
