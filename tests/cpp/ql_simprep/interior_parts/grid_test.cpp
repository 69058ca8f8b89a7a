#include "ql_simprep/interior_parts/grid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/interior_parts/mesh.hpp"

namespace {

namespace ip = ql_simprep::interior_parts;
using ip::counts::GridSettings;
using ip::counts::Sensor;
using ip::mesh::WorldMesh;

// A flat rectangle [x0, x0 + w] x [y0, y0 + d] at height z, as two triangles.
WorldMesh slab(double x0, double y0, double w, double d, double z) {
  return {{{x0, y0, z}, {x0 + w, y0, z}, {x0 + w, y0 + d, z}, {x0, y0 + d, z}}, {{0, 1, 2}, {0, 2, 3}}};
}

// The same rectangle turned by `deg` degrees about (cx, cy).
WorldMesh turned(WorldMesh m, double deg, double cx, double cy) {
  const double a = deg * std::numbers::pi / 180.0, s = std::sin(a), c = std::cos(a);
  for (auto& v : m.vertices) {
    const double x = v[0] - cx, y = v[1] - cy;
    v = {cx + (x * c - y * s), cy + (x * s + y * c), v[2]};
  }
  return m;
}

GridSettings settings(double u, double height, bool obb) {
  GridSettings g;
  g.grid_size = u;
  g.analysis_height = height;
  g.use_obb = obb;
  return g;
}

std::vector<Sensor> grid(const std::vector<WorldMesh>& meshes, const GridSettings& g) {
  auto r = g.sensors(meshes);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : std::vector<Sensor>{};
}

TEST(FloorGrid, AxisSlab) {
  const auto s = grid({slab(2, 1, 10, 4, 3)}, settings(0.5, 0.8, false));
  ASSERT_EQ(s.size(), 160u);
  EXPECT_EQ(s[0], (Sensor{2.25, 1.25, 3.8}));
  EXPECT_EQ(s[19], (Sensor{2.25 + 19 * 0.5, 1.25, 3.8}));
  EXPECT_EQ(s[20], (Sensor{2.25, 1.75, 3.8}));  // rows of increasing y
  EXPECT_EQ(s[159], (Sensor{11.75, 4.75, 3.8}));
  // The hull rectangle of the same slab is axis-aligned: the same sensors, from the rotated formula.
  EXPECT_EQ(grid({slab(2, 1, 10, 4, 3)}, settings(0.5, 0.8, true)), s);
}

TEST(FloorGrid, TurnedSlab) {
  const WorldMesh m = turned(slab(0, 0, 10, 4, 3), 30, 5, 2);
  // Inside the turned slab, within a small tolerance of its edges.
  auto inside = [](const Sensor& p) {
    const double a = -30 * std::numbers::pi / 180.0, x = p[0] - 5, y = p[1] - 2;
    const double u = 5 + (x * std::cos(a) - y * std::sin(a)), v = 2 + (x * std::sin(a) + y * std::cos(a));
    return u > -1e-6 && u < 10 + 1e-6 && v > -1e-6 && v < 4 + 1e-6;
  };
  // Fitted rectangle: the grid follows the slab, 20 x 8 points half a spacing in from its edges.
  const auto fitted = grid({m}, settings(0.5, 0.8, true));
  ASSERT_EQ(fitted.size(), 160u);
  auto fit = ip::grid::layout(settings(0.5, 0.8, true), {m});
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->rotated);
  EXPECT_TRUE((fit->nx == 20 && fit->ny == 8) || (fit->nx == 8 && fit->ny == 20));
  for (std::size_t k = 1; k < fit->nx; ++k)
    EXPECT_NEAR(std::hypot(fitted[k][0] - fitted[k - 1][0], fitted[k][1] - fitted[k - 1][1]), 0.5, 1e-12);
  for (const auto& p : fitted) EXPECT_TRUE(inside(p));
  // Axis grid over the bounding box: only the points over the slab survive.
  const auto axis = grid({m}, settings(0.5, 0.8, false));
  EXPECT_GT(axis.size(), 100u);
  EXPECT_LT(axis.size(), 200u);
  for (const auto& p : axis) EXPECT_TRUE(inside(p));
  // Points of one row share their y and stand whole spacings apart.
  for (std::size_t k = 1; k < axis.size(); ++k)
    if (axis[k][1] == axis[k - 1][1]) {
      const double steps = (axis[k][0] - axis[k - 1][0]) / 0.5;
      EXPECT_NEAR(steps, std::round(steps), 1e-9);
      EXPECT_GT(steps, 0.5);
    }
}

TEST(FloorGrid, BandTopsAndSteepFloors) {
  // A ramp vertex 0.02 m below its mesh's top does not widen the rectangle.
  WorldMesh ramp = slab(2, 1, 10, 4, 3);
  ramp.vertices.push_back({16, 3, 2.98});
  ramp.triangles.push_back({1, 4, 2});
  const auto r = grid({ramp}, settings(0.5, 0.8, false));
  EXPECT_EQ(r, grid({slab(2, 1, 10, 4, 3)}, settings(0.5, 0.8, false)));

  // A vertical mesh: a rectangle and raw points, but no usable triangle.
  const WorldMesh wall{{{0, 0, 0}, {10, 0, 0}, {10, 0, 3}, {0, 0, 3}, {0, 0.5, 3}}, {{0, 1, 2}, {0, 2, 3}}};
  EXPECT_TRUE(grid({wall}, settings(0.5, 0.8, true)).empty());
  EXPECT_TRUE(grid({wall}, settings(0.5, 0.8, false)).empty());

  // Tops 3.0 and 3.4: every sensor at 3.4 + height, over both meshes.
  const auto two = grid({slab(0, 0, 4, 4, 3.0), slab(4, 0, 4, 4, 3.4)}, settings(0.5, 0.8, false));
  ASSERT_EQ(two.size(), 128u);
  for (const auto& p : two) EXPECT_EQ(p[2], 3.4 + 0.8);
  EXPECT_EQ(two.front()[0], 0.25);
  EXPECT_EQ(two[15][0], 7.75);

  // No meshes: no sensors; meshes without vertices: nothing to bound.
  EXPECT_TRUE(grid({}, settings(0.5, 0.8, true)).empty());
  auto none = settings(0.5, 0.8, true).sensors({WorldMesh{}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no floor vertices to bound");
  EXPECT_EQ(none.error().context_word(), "request");
}

TEST(FloorGrid, CapRefusedBeforeBuilding) {
  const std::string fine =
      "grid-size 1e-4 m is too fine for a floor 2000.000 x 2000.000 m (over 1e8 raw grid points before floor-hit "
      "filtering) \u2014 use a coarser grid-size";
  for (bool obb : {true, false}) {
    auto r = settings(0.0001, 0.8, obb).sensors({slab(0, 0, 2000, 2000, 0)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fine);
    EXPECT_EQ(r.error().context_word(), "request");
  }
  // Rows alone, and the extents with three decimals.
  auto rows = settings(0.25, 0.8, false).sensors({slab(0, 0, 1, 3e7, 0)});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "grid-size 2.5e-1 m is too fine for a floor 1.000 x 30000000.000 m (over 1e8 raw grid points before "
            "floor-hit filtering) \u2014 use a coarser grid-size");
  // A spacing of 1e-300 or a coordinate that does not compare ends in the cap or in no sensors.
  EXPECT_FALSE(settings(1e-300, 0.8, true).sensors({slab(0, 0, 1, 1, 0)}));
  WorldMesh nan_mesh = slab(0, 0, 1, 1, 0);
  nan_mesh.vertices[1][0] = std::nan("");
  for (bool obb : {true, false}) {
    auto n = settings(0.5, 0.8, obb).sensors({nan_mesh});
    EXPECT_TRUE(!n || n->size() <= 4);
  }
}

TEST(FloorGrid, RotatedMultiMeshDigestFixture) {
  // Placed through the entity reader, as a request's floors are.
  const double expected[][3] = {
#include "rotated_floor_sensors.inc"
  };
  const char* meshes[] = {
      R"({"geometry":{"payload":{"coordinates":[0,0,0,3,0,0,3,2,0,0,2,0],"indices":[0,1,2,0,2,3]},)"
      R"("position":{"x":10,"y":-4,"z":2.5},"rotation":{"z":0.21643961393810288,"w":0.9762960071199334}}})",
      R"({"geometry":{"payload":{"coordinates":[3,0,0.1,5,0,0.1,5,2.5,0.1,3,2.5,0.1],"indices":[0,1,2,0,2,3]},)"
      R"("position":{"x":10,"y":-4,"z":2.5},"rotation":{"z":0.21643961393810288,"w":0.9762960071199334}}})",
  };
  std::vector<WorldMesh> floor;
  for (const char* text : meshes) {
    auto v = ql_base::json::parse(text);
    ASSERT_TRUE(v);
    auto m = ip::mesh::entity_world_arrays(*v, nullptr);
    ASSERT_TRUE(m && *m);
    floor.push_back(std::move(**m));
  }
  const auto s = grid(floor, settings(0.5, 0.75, true));
  ASSERT_EQ(s.size(), std::size(expected));
  for (std::size_t i = 0; i < s.size(); ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(s[i][k]), std::bit_cast<std::uint64_t>(expected[i][k])) << i << " " << k;
}

TEST(FloorGrid, PoolAndSerialAgree) {
  // 63 x 65 = 4095 raw points (filtered in the calling thread) and 64 x 64 = 4096 (on the pool).
  for (const auto& [w, d, raw] : {std::tuple{31.5, 32.5, 4095u}, std::tuple{32.0, 32.0, 4096u}}) {
    const std::vector<WorldMesh> floor{turned(slab(0, 0, w, d, 1), 7, 3, 3)};
    const GridSettings g = settings(0.5, 0.8, false);
    auto layout = ip::grid::layout(g, floor);
    ASSERT_TRUE(layout);
    const auto buckets = ip::grid::Buckets::build(floor);
    const auto pooled = grid(floor, g);
    const auto serial = ql_base::parallel::serial([&] { return grid(floor, g); });
    std::vector<Sensor> direct;
    for (std::uint64_t j = 0; j < layout->ny; ++j)
      for (std::uint64_t i = 0; i < layout->nx; ++i) {
        const auto p = layout->point(i, j);
        if (ip::grid::filter_by_floor_hit(buckets, p[0], p[1], p[2])) direct.push_back(p);
      }
    EXPECT_GT(direct.size(), 0u);
    EXPECT_EQ(pooled, direct);
    EXPECT_EQ(serial, direct);
  }
}

TEST(FloorGrid, WideTrianglesKeptAside) {
  // Many overlapping triangles that each cover every cell: the lists would pass their bound, so
  // the wide ones are tested beside the lists, with the same sensors as a plain floor.
  std::vector<WorldMesh> floor;
  WorldMesh m;
  for (int t = 0; t < 6000; ++t) {
    const auto base = static_cast<std::uint32_t>(m.vertices.size());
    const double z = (t == 5999) ? 1.0 : 1.0 - 1e-3 * (t % 7);
    m.vertices.push_back({0, 0, z});
    m.vertices.push_back({40, 0, z});
    m.vertices.push_back({0, 40, z});
    m.triangles.push_back({base, base + 1, base + 2});
  }
  floor.push_back(std::move(m));
  const auto buckets = ip::grid::Buckets::build(floor);
  EXPECT_FALSE(buckets.wide.empty());
  const auto s = grid(floor, settings(0.5, 0.8, false));
  const auto plain = grid({WorldMesh{{{0, 0, 1}, {40, 0, 1}, {0, 40, 1}}, {{0, 1, 2}}}}, settings(0.5, 0.8, false));
  EXPECT_EQ(s, plain);
}

}  // namespace

namespace {

// Every raw point of the floor's grid tested against `buckets`.
std::vector<char> hits_of(const ip::grid::Layout& g, const ip::grid::Buckets& buckets) {
  std::vector<char> out;
  out.reserve(g.raw());
  for (std::uint64_t j = 0; j < g.ny; ++j)
    for (std::uint64_t i = 0; i < g.nx; ++i) {
      const auto p = g.point(i, j);
      out.push_back(ip::grid::filter_by_floor_hit(buckets, p[0], p[1], p[2]) ? 1 : 0);
    }
  return out;
}

// Long thin triangles across a 40 m floor along both diagonals, so that the cell lists would pass
// their bound: some plain slivers, some so thin that their barycentric terms are mostly rounding,
// some tilted and some steep enough to be passed over. Deterministic (a fixed linear congruence).
WorldMesh slivers(int count, double thinnest) {
  WorldMesh m;
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int t = 0; t < count; ++t) {
    // From near one corner to near the opposite one: every box covers nearly every cell.
    const bool up = t % 2 == 0;
    const double x0 = 2 * next(), x1 = 38 + 2 * next();
    const double y0 = up ? 2 * next() : 38 + 2 * next(), y1 = up ? 38 + 2 * next() : 2 * next();
    const double dx = x1 - x0, dy = y1 - y0, len = std::sqrt(dx * dx + dy * dy) + 1e-9;
    const double width = t % 5 == 0 ? thinnest : 0.02 + 0.2 * next();
    const double tilt = t % 7 == 0 ? 0.3 : 0.0;
    const double mx = 0.5 * (x0 + x1) - dy / len * width, my = 0.5 * (y0 + y1) + dx / len * width;
    const auto base = static_cast<std::uint32_t>(m.vertices.size());
    const double z = 2.0 - 0.001 * (t % 3);
    m.vertices.push_back({x0, y0, z});
    m.vertices.push_back({x1, y1, z - tilt * len});
    m.vertices.push_back({mx, my, t % 11 == 0 ? z - 40.0 : z});
    m.triangles.push_back({base, base + 1, base + 2});
  }
  return m;
}

}  // namespace

TEST(FloorGrid, WideSliversIndexedByRowGiveTheSameHits) {
  // The column runs of wide triangles must keep every point whose hit test passes: each floor's
  // raw points are tested with the runs and with every wide triangle over its whole box (the
  // index built without a sensor height), and the two agree point for point.
  for (const double thinnest : {1e-3, 1e-12}) {
    const std::vector<WorldMesh> floor{slivers(7000, thinnest)};
    for (const double height : {0.8, 1e9}) {
      for (const bool obb : {false, true}) {
        if (obb && (thinnest < 1e-6 || height > 1e6)) continue;
        const GridSettings g = settings(0.5, height, obb);
        auto layout = ip::grid::layout(g, floor);
        ASSERT_TRUE(layout);
        const auto indexed = ip::grid::Buckets::build(floor, layout->z);
        const auto whole = ip::grid::Buckets::build(floor);
        ASSERT_FALSE(indexed.wide.empty());
        EXPECT_TRUE(indexed.loose.empty());
        EXPECT_EQ(whole.loose.size(), whole.wide.size());
        const auto a = hits_of(*layout, indexed);
        const auto b = hits_of(*layout, whole);
        ASSERT_EQ(a.size(), b.size());
        std::size_t kept = 0, differ = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
          kept += a[i];
          differ += a[i] != b[i];
        }
        EXPECT_EQ(differ, 0u) << thinnest << " " << height << " " << obb;
        if (height < 1e6) {
          EXPECT_GT(kept, 1000u);
          // Listed over their runs, the wide triangles are candidates in few cells: far fewer
          // entries than their boxes' 2^25 and more.
          EXPECT_LT(indexed.cells.size() + indexed.row_spans.size(), std::size_t{1} << 22);
        }
        // And the sensors the floor counts are the same as by the index.
        const auto sensors = grid(floor, g);
        EXPECT_EQ(sensors.size(), kept);
      }
    }
  }
}
