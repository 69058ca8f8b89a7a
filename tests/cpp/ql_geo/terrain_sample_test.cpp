#include "ql_geo/terrain_sample/terrain_mesh.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using ql_geo::terrain_sample::TerrainMesh;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two triangles forming the square 0..10 x 0..10 at height z.
struct Square {
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx{0, 1, 2, 0, 2, 3};
  explicit Square(double z) : xyz{0, 0, z, 10, 0, z, 10, 10, z, 0, 10, z} {}
};

std::int64_t sat_floor(double q) {
  double f = std::floor(q);
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// What a full listing of every triangle in every cell of its box gives: the triangles whose box
// holds the query's cell, tested in ascending order, the highest accepted height kept.
std::optional<double> listing_oracle(const std::vector<double>& xyz, const std::vector<std::uint32_t>& idx,
                                     double cell, double x, double y) {
  const std::int64_t col = sat_floor(x / cell), row = sat_floor(y / cell);
  std::optional<double> best;
  for (std::size_t t = 0; t < idx.size() / 3; ++t) {
    const double* a = &xyz[3 * idx[3 * t]];
    const double* b = &xyz[3 * idx[3 * t + 1]];
    const double* c = &xyz[3 * idx[3 * t + 2]];
    double lo_x = std::min({a[0], b[0], c[0]}), hi_x = std::max({a[0], b[0], c[0]});
    double lo_y = std::min({a[1], b[1], c[1]}), hi_y = std::max({a[1], b[1], c[1]});
    if (col < sat_floor(lo_x / cell) || col > sat_floor(hi_x / cell) || row < sat_floor(lo_y / cell) ||
        row > sat_floor(hi_y / cell))
      continue;
    double e1x = b[0] - a[0], e1y = b[1] - a[1], e2x = c[0] - a[0], e2y = c[1] - a[1];
    double det = e1x * e2y - e2x * e1y;
    if (std::fabs(det) <= 2.220446049250313e-16) continue;
    double dx = x - a[0], dy = y - a[1];
    double u = (e2y * dx - e2x * dy) / det, v = (e1x * dy - e1y * dx) / det;
    if (v < -0.000000001 || u < -0.000000001) continue;
    double w = 1.0 - u - v;
    if (w < -0.000000001) continue;
    double h = v * c[2] + (w * a[2] + u * b[2]);
    if (!best || h > *best || (std::isnan(*best) && !std::isnan(h))) best = h;
  }
  return best;
}

std::string show(std::optional<double> h) { return h ? std::to_string(*h) : "absent"; }

TEST(TerrainMesh, RefusesUnusableInput) {
  struct Case {
    const char* name;
    std::vector<double> xyz;
    std::vector<std::uint32_t> idx;
  };
  const std::vector<Case> cases = {
      {"coordinate count 10", {0, 0, 0, 1, 0, 0, 0, 1, 0, 7}, {0, 1, 2}},
      {"index count 4", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0}},
      {"index equal to the vertex count", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}},
      {"NaN coordinate", {0, 0, 0, 1, 0, 0, 0, 1, kNaN}, {0, 1, 2}},
      {"infinite coordinate", {0, 0, 0, -kInf, 0, 0, 0, 1, 0}, {0, 1, 2}},
      // An unused vertex still counts: every coordinate must be finite.
      {"NaN in an unused vertex", {0, 0, 0, 1, 0, 0, 0, 1, 0, kNaN, 0, 0}, {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_FALSE(TerrainMesh::create(c.xyz, c.idx).has_value()) << c.name;
}

TEST(TerrainMesh, NoTrianglesGivesTheDefaultCellAndNoHeights) {
  std::vector<double> xyz{0, 0, 0, 5, 5, 5};
  std::vector<std::uint32_t> idx;
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cell(), 8.0);
  EXPECT_FALSE(t->is_dense());
  EXPECT_FALSE(t->sample_z(0, 0));
  EXPECT_FALSE(t->below_surface(0, 0, -100));
}

TEST(TerrainMesh, SquareSamples) {
  Square sq(5.0);
  auto t = TerrainMesh::create(sq.xyz, sq.idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cell(), 10.0);
  EXPECT_TRUE(t->is_dense());
  struct Case {
    double x, y;
    std::optional<double> z;
  };
  const std::vector<Case> cases = {
      {5, 5, 5.0},   {0, 0, 5.0},           {10, 10, 5.0}, {10, 0, 5.0}, {0, 10, 5.0},
      {7.5, 2.5, 5.0}, {10.000001, 5, std::nullopt}, {-0.5, 5, std::nullopt}, {5, 20, std::nullopt},
      // Far outside any frame: the cell saturates and finds nothing.
      {1e300, -1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(t->sample_z(c.x, c.y), c.z) << c.x << "," << c.y;
}

TEST(TerrainMesh, TopmostOfOverlappingTrianglesWins) {
  // Two stacked sheets over the same square, the upper one listed first, then a slanted one.
  std::vector<double> xyz{0, 0, 9, 10, 0, 9, 0, 10, 9,     // upper sheet
                          0, 0, 2, 10, 0, 2, 0, 10, 2,     // lower sheet
                          0, 0, 0, 10, 0, 10, 0, 10, 0};   // z = x
  std::vector<std::uint32_t> idx{0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sample_z(1, 1), 9.0);
  EXPECT_EQ(t->sample_z(2, 0), 9.0);
  // Where the slanted sheet rises above both (x = 9.5 on the y = 0 edge), it wins.
  EXPECT_EQ(t->sample_z(9.5, 0), 9.5);
}

TEST(TerrainMesh, SharedEdgeGivesOneHeight) {
  // A ridge: two triangles meet along x = 5 at height 4, their outer edges at 0.
  std::vector<double> xyz{0, 0, 0, 5, 0, 4, 5, 10, 4, 10, 0, 0};
  std::vector<std::uint32_t> idx{0, 1, 2, 1, 3, 2};
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sample_z(5, 5), 4.0);
  EXPECT_EQ(t->sample_z(5, 0), 4.0);
}

TEST(TerrainMesh, CollinearTriangleIsNeverSampled) {
  std::vector<double> xyz{0, 0, 1, 5, 5, 1, 10, 10, 1};
  std::vector<std::uint32_t> idx{0, 1, 2};
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->sample_z(5, 5));
  EXPECT_FALSE(t->sample_z(0, 0));
}

TEST(TerrainMesh, ZeroPlanExtentGetsTheDefaultCell) {
  std::vector<double> xyz{3, 3, 0, 3, 3, 1, 3, 3, 2};
  std::vector<std::uint32_t> idx{0, 1, 2, 2, 1, 0};
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cell(), 8.0);
  EXPECT_FALSE(t->sample_z(3, 3));
}

TEST(TerrainMesh, SpreadTerrainIsSparseAndSamplesAsAFullListing) {
  // Ten 10 m triangles scattered over a 10 km square: the grid would hold about a million
  // cells, far above max(16 x 10, 65536).
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> pos(0.0, 9990.0), height(-20.0, 80.0);
  for (std::uint32_t k = 0; k < 10; ++k) {
    double x = pos(rng), y = pos(rng);
    xyz.insert(xyz.end(), {x, y, height(rng), x + 10, y, height(rng), x, y + 10, height(rng)});
    idx.insert(idx.end(), {3 * k, 3 * k + 1, 3 * k + 2});
  }
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cell(), 10.0);
  EXPECT_FALSE(t->is_dense());
  EXPECT_EQ(t->wide_count(), 0u);
  std::uniform_real_distribution<double> off(-1.0, 11.0);
  for (std::uint32_t k = 0; k < 10; ++k)
    for (int s = 0; s < 200; ++s) {
      double x = xyz[9 * k] + off(rng), y = xyz[9 * k + 1] + off(rng);
      auto want = listing_oracle(xyz, idx, t->cell(), x, y);
      ASSERT_EQ(t->sample_z(x, y), want) << x << "," << y;
    }
  // Triangle 0's centroid is covered: the sparse map is really consulted.
  EXPECT_TRUE(t->sample_z(xyz[0] + 2, xyz[1] + 2));
}

// Small 1 m triangles on a 60 x 60 patch plus `extra` triangles, compared point by point with
// the full listing.
void expect_listing_heights(std::vector<double> xyz, std::vector<std::uint32_t> idx,
                            const std::vector<std::pair<double, double>>& probes, std::size_t min_wide) {
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_GE(t->wide_count(), min_wide);
  for (auto [x, y] : probes) {
    auto want = listing_oracle(xyz, idx, t->cell(), x, y);
    ASSERT_EQ(show(t->sample_z(x, y)), show(want)) << x << "," << y;
  }
}

void add_patch(std::vector<double>& xyz, std::vector<std::uint32_t>& idx) {
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) {
      auto base = static_cast<std::uint32_t>(xyz.size() / 3);
      double x = i, y = j;
      xyz.insert(xyz.end(), {x, y, 1.0 + 0.01 * i, x + 1, y, 1.0 + 0.01 * (i + 1), x, y + 1, 1.0 + 0.01 * i});
      idx.insert(idx.end(), {base, base + 1, base + 2});
    }
}

TEST(TerrainMesh, HugeTriangleAmongSmallOnesBuildsQuicklyAndSamplesAsAFullListing) {
  // One triangle of 1e9 m among 3600 of 1 m: it dominates the mean (a cell of about 2.8e5 m),
  // so the small ones share one cell while its box spans about 3600 cells per side.
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;
  add_patch(xyz, idx);
  auto base = static_cast<std::uint32_t>(xyz.size() / 3);
  xyz.insert(xyz.end(), {-5e8, -5e8, 50.0, 5e8, -5e8, 60.0, -5e8, 5e8, 70.0});
  idx.insert(idx.end(), {base, base + 1, base + 2});
  std::vector<std::pair<double, double>> probes;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> near(-2.0, 62.0), far(-6e8, 6e8);
  for (int s = 0; s < 300; ++s) probes.emplace_back(near(rng), near(rng));
  for (int s = 0; s < 300; ++s) probes.emplace_back(far(rng), far(rng));
  expect_listing_heights(xyz, idx, probes, 1);
}

TEST(TerrainMesh, CoordinatesNear1e300StayBounded) {
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;
  add_patch(xyz, idx);
  auto base = static_cast<std::uint32_t>(xyz.size() / 3);
  // A triangle spanning 2e300 (finite mean, boxes of thousands of cells per side) and one whose
  // extent overflows to infinity (mean infinite: the default cell, columns saturated at the i64
  // bounds). Either would make a full listing enumerate an astronomic box.
  xyz.insert(xyz.end(), {-1e300, -1e300, 3.0, 1e300, -1e300, 3.0, -1e300, 1e300, 3.0});
  idx.insert(idx.end(), {base, base + 1, base + 2});
  std::vector<std::pair<double, double>> probes;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> near(-2.0, 62.0), far(-1e300, 1e300);
  for (int s = 0; s < 200; ++s) probes.emplace_back(near(rng), near(rng));
  for (int s = 0; s < 200; ++s) probes.emplace_back(far(rng), far(rng));
  expect_listing_heights(xyz, idx, probes, 1);

  auto base2 = static_cast<std::uint32_t>(xyz.size() / 3);
  xyz.insert(xyz.end(), {-1.7e308, -1.7e308, 4.0, 1.7e308, -1.7e308, 4.0, -1.7e308, 1.7e308, 4.0});
  idx.insert(idx.end(), {base2, base2 + 1, base2 + 2});
  probes.emplace_back(1e308, -1e308);
  probes.emplace_back(-1.6e308, 1.6e308);
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cell(), 8.0);
  expect_listing_heights(xyz, idx, probes, 2);
}

TEST(TerrainMesh, WideTriangleKeepsItsBoxAtTheEdge) {
  // A point a hair left of a triangle's box lies in a cell the triangle does not touch, so it
  // has no height, though the barycentric slack alone would accept it. This holds whether the
  // triangle is listed per cell or kept in the wide list.
  std::vector<double> small_xyz{0, 0, 1, 10, 0, 1, 0, 10, 1};
  std::vector<std::uint32_t> small_idx{0, 1, 2};
  auto small = TerrainMesh::create(small_xyz, small_idx);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->wide_count(), 0u);
  EXPECT_FALSE(small->sample_z(-1e-12, 1));
  EXPECT_EQ(small->sample_z(0, 1), 1.0);

  // The same corner on a triangle 1e6 times the mean size.
  std::vector<double> xyz{0, 0, 1, 1e7, 0, 1, 0, 1e7, 1};
  std::vector<std::uint32_t> idx{0, 1, 2};
  for (std::uint32_t k = 0; k < 1000; ++k) {
    auto b = static_cast<std::uint32_t>(xyz.size() / 3);
    xyz.insert(xyz.end(), {-100.0 - k, -100.0, 0, -100.0 - k, -100.0, 0, -100.0 - k, -100.0, 0});
    idx.insert(idx.end(), {b, b + 1, b + 2});
  }
  auto t = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->wide_count(), 1u);
  EXPECT_EQ(t->sample_z(0, 1), 1.0);
  EXPECT_FALSE(t->sample_z(-1e-12, 1));
  EXPECT_EQ(listing_oracle(xyz, idx, t->cell(), -1e-12, 1), std::nullopt);
}

TEST(TerrainMesh, BelowSurface) {
  Square sq(5.0);
  auto t = TerrainMesh::create(sq.xyz, sq.idx);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->below_surface(5, 5, 5.0 - 0.1));
  EXPECT_TRUE(t->below_surface(5, 5, 5.0 - 0.1000001));
  EXPECT_FALSE(t->below_surface(5, 5, 5.0));
  EXPECT_FALSE(t->below_surface(5, 5, 100.0));
  EXPECT_FALSE(t->below_surface(20, 5, -100.0));  // no height there
  EXPECT_FALSE(t->below_surface(5, 5, kNaN));

  // The same in the sparse form and with a wide triangle in the mix.
  std::vector<double> xyz = sq.xyz;
  std::vector<std::uint32_t> idx = sq.idx;
  xyz.insert(xyz.end(), {1e6, 1e6, 0, 1e6 + 10, 1e6, 0, 1e6, 1e6 + 10, 0});
  idx.insert(idx.end(), {4, 5, 6});
  auto sparse = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->is_dense());
  EXPECT_FALSE(sparse->below_surface(5, 5, 4.9));
  EXPECT_TRUE(sparse->below_surface(5, 5, 4.8999999));


  // A sheet at 7 m, thousands of cells wide, over a patch of small triangles near 1 m.
  std::vector<double> pxyz;
  std::vector<std::uint32_t> pidx;
  add_patch(pxyz, pidx);
  auto base = static_cast<std::uint32_t>(pxyz.size() / 3);
  pxyz.insert(pxyz.end(), {-1e4, -1e4, 7.0, 3e4, -1e4, 7.0, -1e4, 3e4, 7.0});
  pidx.insert(pidx.end(), {base, base + 1, base + 2});
  auto wide = TerrainMesh::create(pxyz, pidx);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->is_dense());
  EXPECT_EQ(wide->wide_count(), 1u);
  // The patch cell's own top is near 1.6 m; the shortcut must also respect the sheet above.
  EXPECT_EQ(wide->sample_z(5.5, 5.2), 7.0);
  EXPECT_TRUE(wide->below_surface(5.5, 5.2, 6.0));
  EXPECT_FALSE(wide->below_surface(5.5, 5.2, 6.95));
}

TEST(TerrainMesh, DenseAndSparseAgree) {
  // A 40 x 40 grid of slanted quads: dense as built; the same terrain plus one far triangle
  // (which pushes the grid over its cap) is sparse. Heights agree everywhere in the patch.
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;
  for (int i = 0; i <= 40; ++i)
    for (int j = 0; j <= 40; ++j) xyz.insert(xyz.end(), {2.0 * i, 2.0 * j, std::sin(i * 0.3) + std::cos(j * 0.2)});
  for (std::uint32_t i = 0; i < 40; ++i)
    for (std::uint32_t j = 0; j < 40; ++j) {
      std::uint32_t a = i * 41 + j, b = a + 41, c = b + 1, d = a + 1;
      idx.insert(idx.end(), {a, b, c, a, c, d});
    }
  auto dense = TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(dense);
  EXPECT_TRUE(dense->is_dense());
  std::vector<double> xyz2 = xyz;
  std::vector<std::uint32_t> idx2 = idx;
  auto b = static_cast<std::uint32_t>(xyz2.size() / 3);
  xyz2.insert(xyz2.end(), {1e7, 1e7, 0, 1e7 + 2, 1e7, 0, 1e7, 1e7 + 2, 0});
  idx2.insert(idx2.end(), {b, b + 1, b + 2});
  auto sparse = TerrainMesh::create(xyz2, idx2);
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->is_dense());
  ASSERT_EQ(dense->cell(), sparse->cell());
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> p(-1.0, 81.0);
  for (int s = 0; s < 2000; ++s) {
    double x = p(rng), y = p(rng);
    auto h = dense->sample_z(x, y);
    ASSERT_EQ(show(h), show(sparse->sample_z(x, y)));
    ASSERT_EQ(show(h), show(listing_oracle(xyz, idx, dense->cell(), x, y)));
  }
  // Grid vertices and edges (weights at exactly 0) are covered.
  EXPECT_TRUE(dense->sample_z(0, 0));
  EXPECT_TRUE(dense->sample_z(80, 80));
  EXPECT_TRUE(dense->sample_z(40, 40));
}

}  // namespace

namespace {

// A fine core (0.5 m squares over 0..100) inside a coarse surround (100 m squares over
// -300..400), plus a tall wide triangle far from the core and two large ones (one below the
// ground, one with negative coordinates only): triangle sizes that span several grids.
struct Adaptive {
  std::vector<double> xyz;
  std::vector<std::uint32_t> idx;
  static double ground(double x, double y) { return 3.0 * std::sin(x / 9.0) + 2.0 * std::cos(y / 13.0); }
  void square(double x, double y, double size) {
    const auto base = static_cast<std::uint32_t>(xyz.size() / 3);
    for (auto [dx, dy] : {std::pair{0.0, 0.0}, {size, 0.0}, {size, size}, {0.0, size}})
      xyz.insert(xyz.end(), {x + dx, y + dy, ground(x + dx, y + dy)});
    idx.insert(idx.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  void triangle(std::initializer_list<double> v) {
    const auto base = static_cast<std::uint32_t>(xyz.size() / 3);
    xyz.insert(xyz.end(), v);
    idx.insert(idx.end(), {base, base + 1, base + 2});
  }
  Adaptive() {
    for (int j = 0; j < 200; ++j)
      for (int i = 0; i < 200; ++i) square(i * 0.5, j * 0.5, 0.5);
    for (int j = -3; j < 4; ++j)
      for (int i = -3; i < 4; ++i)
        if (i != 0 || j != 0) square(i * 100.0, j * 100.0, 100.0);
    triangle({-300, -300, 400, -150, -300, 420, -300, -150, 410});  // tall, far from the core
    triangle({-5e3, -5e3, -900, 5e3, -5e3, -900, -5e3, 5e3, -900});  // large, below the ground
    triangle({-9e3, -8e3, -950, -4e3, -8e3, -950, -9e3, -3e3, -950});  // large, negative only
  }
};

TEST(TerrainMesh, WideTrianglesCostOneCellLookupAndKeepTheCellsHeightBound) {
  const Adaptive a;
  auto t = TerrainMesh::create(a.xyz, a.idx);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->is_dense());
  ASSERT_GT(t->wide_count(), 90u);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> core(0.0, 100.0), around(-350.0, 450.0), far(-1e4, 1e4);
  auto bits = [](std::optional<double> h) { return h ? std::bit_cast<std::uint64_t>(*h) : std::uint64_t{1}; };
  for (int s = 0; s < 1500; ++s) {
    const double x = core(rng), y = core(rng);
    ASSERT_EQ(bits(t->sample_z(x, y)), bits(listing_oracle(a.xyz, a.idx, t->cell(), x, y))) << x << " " << y;
    // One cell lookup and its few triangles, whatever the surround holds.
    ASSERT_LE(t->entries_examined(x, y), 40u) << x << " " << y;
    // Inside the core, away from its rim, the bound is the core's own: the tall triangle far
    // away does not disable the shortcut.
    if (x > 5 && x < 95 && y > 5 && y < 95) {
      auto bound = t->height_bound(x, y);
      ASSERT_TRUE(bound);
      ASSERT_LT(*bound, Adaptive::ground(x, y) + 1.5) << x << " " << y;
      ASSERT_FALSE(t->below_surface(x, y, *bound));
    }
  }
  for (int s = 0; s < 1500; ++s) {
    const double x = s % 2 ? around(rng) : far(rng), y = s % 2 ? around(rng) : far(rng);
    const auto want = listing_oracle(a.xyz, a.idx, t->cell(), x, y);
    ASSERT_EQ(bits(t->sample_z(x, y)), bits(want)) << x << " " << y;
    const double z = want ? *want - 0.2 : 0.0;
    ASSERT_EQ(t->below_surface(x, y, z), want.has_value()) << x << " " << y;
    ASSERT_FALSE(t->below_surface(x, y, want ? *want - 0.1 : 0.0));
  }
}

}  // namespace
