// Cell synthesis: partial cells and the centre test, coverage, holes, the clip, the terrain cull
// and the region order on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ql_geo/surfgrid/build/build.hpp"
#include "ql_geo/surfgrid/poly/clip.hpp"
#include "synth_fixtures.hpp"

namespace {

namespace sg = ql_geo::surfgrid;
namespace build = ql_geo::surfgrid::build;
namespace work = ql_geo::surfgrid::work;
using synth_fixtures::Mesh;
using Vec3 = std::array<double, 3>;

// `max_sensors` is set high enough not to bind these meshes. `offset` moves points off the
// surface: in FullWall, 0.1 along the −y normal.
sg::SynthesisParams params(double g, bool partial = true, double offset = 0.1) {
  sg::SynthesisParams p;
  p.grid_size = g;
  p.offset = offset;
  p.partial_cells = partial;
  p.max_sensors = 1000000;
  return p;
}

// Holds the prepared mesh, its regions and the store together with the result, so a test can rerun
// a single region against the same state.
struct Run {
  ql_geo::surfgrid::prep::Prepped mesh;
  work::MeshRegions regions;
  std::unique_ptr<build::RegionStore> store = std::make_unique<build::RegionStore>();
  build::MeshResult result;
};

// Prepares the mesh, splits it into regions for the given mode and grid size, then synthesizes
// every region with `KeepAll`, culling against the terrain if one is given.
Run run(const Mesh& m, const sg::SynthesisParams& p, sg::Mode mode = sg::Mode::Facades,
        const ql_geo::terrain_sample::TerrainMesh* terrain = nullptr) {
  Run r;
  r.mesh = synth_fixtures::prepared(m);
  r.regions = work::MeshRegions::create(r.mesh, mode, p.surfgrid_version, -100.0, p.grid_size);
  r.result = build::synthesize_mesh(r.mesh, p, r.regions, build::KeepAll{}, terrain, p.grid_size, *r.store);
  return r;
}

void expect_vec(const Vec3& got, const Vec3& want, double tol = 1e-9) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << c;
}

TEST(SurfgridCells, FullWall) {
  // A 10 × 3 wall on a unit grid gives 30 full cells. Cell k sits at column k % 10 and row k / 10,
  // with its centre half a cell in and 0.1 off the wall.
  auto r = run(synth_fixtures::wall(10, 3), params(1.0));
  ASSERT_EQ(r.result.regions.size(), 1u);
  const auto& out = r.result.regions[0];
  EXPECT_EQ(r.result.sensor_count, 30u);
  ASSERT_EQ(out.points.size(), 30u);
  EXPECT_EQ(out.nu, 10u);
  EXPECT_EQ(out.nv, 3u);
  EXPECT_EQ(out.outline.size(), 12u);
  for (std::size_t k = 0; k < 30; ++k) {
    expect_vec(out.points[k], {double(k % 10) + 0.5, -0.1, double(k / 10) + 0.5});
    EXPECT_EQ(out.cell_area[k], 1.0f);
    EXPECT_EQ(out.cells[k], std::optional<std::uint32_t>(k));
    // Each cell's triangle values come in groups of nine, and the counts must add up to the length
    // of the values column.
    EXPECT_EQ(out.tris.counts[k] % 9, 0u);
  }
  expect_vec(out.origin, {0.5, -0.1, 0.5});
  expect_vec(out.normal, {0, -1, 0});
  std::uint64_t values = 0;
  for (auto c : out.tris.counts) values += c;
  EXPECT_EQ(values, out.tris.values.size());
}

TEST(SurfgridCells, PartialColumns) {
  // A width of 10.2 adds an 11th column covering 0.2 of a cell. Its point sits at the middle of
  // the covered part, 10 + 0.1.
  auto wide = run(synth_fixtures::wall(10.2, 1), params(1.0));
  const auto& out = wide.result.regions[0];
  EXPECT_EQ(out.nu, 11u);
  ASSERT_EQ(out.points.size(), 11u);
  EXPECT_NEAR(out.cell_area[10], 0.2f, 1e-6);
  expect_vec(out.points[10], {10.1, -0.1, 0.5});

  // At 10.04 the 11th column still exists, but its sliver yields no point, so there are ten points
  // and cell 10 is empty.
  auto thin = run(synth_fixtures::wall(10.04, 1), params(1.0));
  const auto& t = thin.result.regions[0];
  EXPECT_EQ(t.nu, 11u);
  EXPECT_EQ(t.points.size(), 10u);
  EXPECT_FALSE(t.cells[10]);

  auto p = params(1.0);
  // Requiring coverage of 1.0 leaves no region, even for a wall of full cells.
  p.min_coverage = 1.0;
  EXPECT_EQ(run(synth_fixtures::wall(10, 3), p).result.regions.size(), 0u);
}

TEST(SurfgridCells, CentreTest) {
  // One triangle (0,0), (2,0), (2,2) in plane coordinates: two cell centres lie on its
  // hypotenuse and are kept, one lies inside, one outside.
  Mesh m;
  m.coordinates = {{0, 0, 0}, {2, 0, 0}, {2, 0, 2}};
  m.triangles = {{0, 1, 2}};
  // With partial cells off, there are no areas or pieces. Cells are indexed u first. Centre (0.5,
  // 0.5) lies on the hypotenuse u = v, (1.5, 0.5) inside the triangle, (0.5, 1.5) outside and
  // (1.5, 1.5) on the hypotenuse. So cells 0, 1 and 3 are kept and cell 2 is not.
  auto r = run(m, params(1.0, false));
  ASSERT_EQ(r.result.regions.size(), 1u);
  const auto& out = r.result.regions[0];
  EXPECT_EQ(out.points.size(), 3u);
  EXPECT_TRUE(out.cell_area.empty());
  EXPECT_TRUE(out.tris.values.empty() && out.tris.counts.empty());
  EXPECT_TRUE(out.cells[0] && out.cells[1] && !out.cells[2] && out.cells[3]);

  // The same walk over the triangle stored clockwise.
  work::WorkFrame f = *r.regions.frames[0];
  // The vertex order (0,0), (2,2), (2,0) is clockwise. The walk must still keep the same three
  // centres.
  std::vector<build::ProjectedTri> cw = {{{{{0, 0}, {2, 2}, {2, 0}}}, 0, 2, 0, 2}};
  ql_geo::surfgrid::collector::RegionLists collected;
  build::CollectSink sink(collected, false, false);
  const auto p = params(1.0, false);
  build::WalkScratch scratch;
  build::walk_region(f, cw, p, 1.0, nullptr, build::KeepAll{}, sink, scratch);
  EXPECT_EQ(collected.points.size(), 3u);

  // With partial cells and their pieces, lists left over from another walk change nothing.
  const auto pp = params(0.5);
  auto walk = [&](build::WalkScratch& s) {
    ql_geo::surfgrid::collector::RegionLists out;
    build::CollectSink into(out, true, true);
    build::walk_region(f, cw, pp, 0.5, nullptr, build::KeepAll{}, into, s);
    return out;
  };
  build::WalkScratch fresh;
  const auto first = walk(fresh);
  // Fills the reused scratch with lists of arbitrary sizes and contents. The walk must give the
  // same output as with fresh scratch.
  scratch.ccw.assign(5, {});
  scratch.row.assign(7, 3);
  scratch.cell_tris.assign(9, 1.0f);
  const auto again = walk(scratch);
  ASSERT_FALSE(first.points.empty());
  EXPECT_EQ(again.points, first.points);
  EXPECT_EQ(again.cells, first.cells);
  EXPECT_EQ(again.cell_area, first.cell_area);
  EXPECT_EQ(again.tris.values, first.tris.values);
  EXPECT_EQ(again.tris.counts, first.tris.counts);
}

TEST(SurfgridCells, Hole) {
  // A 3 x 3 wall around a 1 x 1 opening in its middle.
  Mesh m;
  // Vertices 0 to 3 form the outer 3 × 3 square and 4 to 7 the inner 1 × 1 opening.
  m.coordinates = {{0, 0, 0}, {3, 0, 0}, {3, 0, 3}, {0, 0, 3}, {1, 0, 1}, {2, 0, 1}, {2, 0, 2}, {1, 0, 2}};
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t k1 = (k + 1) % 4;
    // Each outer edge k → k1 and the matching inner edge form two triangles of the ring around the
    // opening.
    m.triangles.push_back({k, k1, 4 + k1});
    m.triangles.push_back({k, 4 + k1, 4 + k});
  }
  // On a unit grid, the opening is exactly the centre cell, 4. The other eight cells are full.
  auto r = run(m, params(1.0));
  ASSERT_EQ(r.result.regions.size(), 1u);
  const auto& out = r.result.regions[0];
  EXPECT_EQ(out.points.size(), 8u);
  EXPECT_FALSE(out.cells[4]);
  for (float a : out.cell_area) EXPECT_EQ(a, 1.0f);
  // Half a cell of opening: the cells around it are partly covered.
  auto half = run(m, params(2.0));
  const auto& h = half.result.regions[0];
  EXPECT_EQ(h.nu, 2u);
  ASSERT_EQ(h.points.size(), 4u);
  for (float a : h.cell_area) EXPECT_LT(a, 1.0f);
}

TEST(SurfgridCells, TerrainCull) {
  auto flat = [](double z) {
    // A flat square terrain at height z, wider than the wall, split into two triangles.
    return std::vector<double>{-5, -5, z, 15, -5, z, 15, 5, z, -5, 5, z};
  };
  const std::vector<std::uint32_t> idx = {0, 1, 2, 0, 2, 3};
  // The bottom row's centres sit at height 0.5. Terrain at 0.55 culls none of them, while at 0.7
  // it culls all ten.
  for (auto [z, culled] : {std::pair{0.55, 0}, std::pair{0.7, 10}}) {
    const auto coords = flat(z);
    auto terrain = ql_geo::terrain_sample::TerrainMesh::create(coords, idx);
    ASSERT_TRUE(terrain);
    auto r = run(synth_fixtures::wall(10, 3), params(1.0), sg::Mode::Facades, &*terrain);
    EXPECT_EQ(r.result.culled_below_terrain, std::uint64_t(culled)) << z;
    EXPECT_EQ(r.result.sensor_count, std::uint64_t(30 - culled)) << z;
  }
  // A point with a NaN height counts as culled.
  EXPECT_TRUE(build::culled_by_terrain(*ql_geo::terrain_sample::TerrainMesh::create(flat(1.0), idx),
                                       {0.0, 0.0, std::nan("")}));
}

TEST(SurfgridCells, ManyRegionsKeepTheirOrder) {
  // Each count is run separately, so ordering is checked for several region counts.
  for (int count : {15, 16, 40}) {
    Mesh m;
    for (int k = 0; k < count; ++k) {
      // Panels at different depths, so each is its own region.
      const double y = k * 0.5;
      m.add_quad({0, y, 0}, {1.0 + k, y, 0}, {1.0 + k, y, 1}, {0, y, 1});
    }
    auto r = run(m, params(1.0));
    ASSERT_EQ(r.result.regions.size(), std::size_t(count));
    for (std::size_t k = 0; k < r.result.regions.size(); ++k) {
      // Running each region alone through `region_step` must give the same points as the full run
      // gives for region k, so the full run keeps regions in their index order.
      auto [one, culled] = build::region_step(r.mesh, r.regions.regions[k], r.regions.frames[k], params(1.0), 1.0,
                                              nullptr, build::KeepAll{}, *r.store);
      ASSERT_TRUE(one);
      EXPECT_TRUE(std::ranges::equal(one->points, r.result.regions[k].points));
    }
  }
}

TEST(SurfgridCells, ClipFastPathsAndCuts) {
  using ql_geo::surfgrid::poly::P2;
  ql_geo::surfgrid::poly::ClipBuf clip;
  const std::array<P2, 4> sq{P2{0, 0}, P2{1, 0}, P2{1, 1}, P2{0, 1}};
  // A triangle that contains the square returns the square's four corners. A disjoint triangle
  // returns nothing.
  EXPECT_EQ(clip.clip_ccw(sq, {P2{-1, -1}, P2{5, -1}, P2{-1, 5}}).size(), 4u);  // inside all
  EXPECT_TRUE(clip.clip_ccw(sq, {P2{2, 0}, P2{3, 0}, P2{2, 1}}).empty());       // outside
  // Corners on the cut repeat as intersection points; the area is what counts.
  const auto half = clip.clip_ccw(sq, {P2{0, 0}, P2{1, 0}, P2{0, 1}});
  ASSERT_GE(half.size(), 3u);
  // `a2` sums the shoelace terms, which give twice the signed area. The half-square triangle must
  // give an area of 0.5.
  double a2 = 0;
  for (std::size_t k = 0; k < half.size(); ++k) {
    const P2& p = half[k];
    const P2& q = half[(k + 1) % half.size()];
    a2 += p.x * q.y - p.y * q.x;
  }
  EXPECT_DOUBLE_EQ(a2 / 2, 0.5);
}

// The fast paths return exactly what the three plain Sutherland-Hodgman steps give, bit for bit,
// on squares and triangles that share grid coordinates (corners on edges, degenerate triangles).
TEST(SurfgridCells, ClipFastPathsEqualThePlainSteps) {
  using ql_geo::surfgrid::poly::P2;
  // Cross product of b − a with p − a: positive when p lies left of a → b, which is inside for a
  // counterclockwise triangle.
  auto side = [](const P2& a, const P2& b, const P2& p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); };
  // Reference Sutherland-Hodgman: clip against each triangle edge in turn. A point with side ≥ 0
  // is kept, and a crossing is added wherever the sign changes. A near-zero denominator adds the
  // previous point itself.
  auto plain = [&](const std::array<P2, 4>& square, const std::array<P2, 3>& tri) {
    std::vector<P2> a(square.begin(), square.end()), b;
    for (int e = 0; e < 3; ++e) {
      b.clear();
      if (!a.empty()) {
        P2 k = a.back();
        double sk = side(tri[e], tri[(e + 1) % 3], k);
        for (const P2& l : a) {
          const double sl = side(tri[e], tri[(e + 1) % 3], l);
          if ((sl >= 0.0) != (sk >= 0.0)) {
            const double den = sk - sl;
            if (std::fabs(den) < 1e-18)
              b.push_back(k);
            else
              b.push_back({k.x + (l.x - k.x) * (sk / den), k.y + (l.y - k.y) * (sk / den)});
          }
          if (sl >= 0.0) b.push_back(l);
          k = l;
          sk = sl;
        }
      }
      a.swap(b);
    }
    return a;
  };
  // A fixed seed makes every run test the same cases.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> grid(-12, 12), pick(0, 9);
  std::uniform_real_distribution<double> any(-3, 3);
  // Seven draws in ten land on a quarter-unit grid, so corners and edges often share coordinates
  // exactly.
  auto coordinate = [&] { return pick(rng) < 7 ? grid(rng) / 4.0 : any(rng); };
  ql_geo::surfgrid::poly::ClipBuf clip;
  for (int it = 0; it < 200000; ++it) {
    const double uc = coordinate(), vc = coordinate(), h = pick(rng) < 5 ? 0.5 : 0.25;
    const std::array<P2, 4> square{P2{uc - h, vc - h}, P2{uc + h, vc - h}, P2{uc + h, vc + h}, P2{uc - h, vc + h}};
    std::array<P2, 3> tri{P2{coordinate(), coordinate()}, P2{coordinate(), coordinate()}, P2{coordinate(), coordinate()}};
    // One triangle in ten repeats a vertex and is degenerate. The swap makes every triangle
    // counterclockwise, as `clip_ccw` expects.
    if (pick(rng) == 0) tri[2] = tri[1];
    if (side(tri[0], tri[1], tri[2]) < 0) std::swap(tri[1], tri[2]);
    const auto got = clip.clip_ccw(square, tri);
    const auto want = plain(square, tri);
    // Sizes and each coordinate's bits must match exactly, with no tolerance.
    ASSERT_EQ(got.size(), want.size()) << it;
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k].x), std::bit_cast<std::uint64_t>(want[k].x)) << it;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k].y), std::bit_cast<std::uint64_t>(want[k].y)) << it;
    }
  }
}

}  // namespace
