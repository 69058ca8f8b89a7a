#include "ql_geo/earcut/earcut.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace {

using ql_geo::earcut::Failure;
using ql_geo::earcut::triangulate;

double ring_area(const std::vector<double>& xy, std::size_t begin, std::size_t end) {
  double a = 0;
  for (std::size_t v = begin, w = end - 1; v < end; w = v++) a += xy[2 * w] * xy[2 * v + 1] - xy[2 * v] * xy[2 * w + 1];
  return a / 2;
}

// A star-shaped ring about (cx, cy): radii in [r_lo, r_hi] at increasing angles, so it is simple.
void star(std::vector<double>& xy, std::mt19937_64& rng, double cx, double cy, double r_lo, double r_hi, int n,
          bool clockwise) {
  std::uniform_real_distribution<double> radius(r_lo, r_hi), jitter(0.1, 0.9);
  std::vector<double> angles;
  for (int k = 0; k < n; ++k) angles.push_back((k + jitter(rng)) * 2 * std::numbers::pi / n);
  if (clockwise) std::reverse(angles.begin(), angles.end());
  for (double t : angles) {
    const double r = radius(rng);
    xy.push_back(cx + r * std::cos(t));
    xy.push_back(cy + r * std::sin(t));
  }
}

struct Checked {
  std::size_t triangles;
  double area;
};

Checked check_invariants(const std::vector<double>& xy, const std::vector<std::uint32_t>& tri) {
  EXPECT_EQ(tri.size() % 3, 0u);
  double area = 0;
  for (std::size_t t = 0; t + 2 < tri.size(); t += 3) {
    for (int k = 0; k < 3; ++k) EXPECT_LT(tri[t + k], xy.size() / 2);
    const double ax = xy[2 * tri[t]], ay = xy[2 * tri[t] + 1];
    const double bx = xy[2 * tri[t + 1]], by = xy[2 * tri[t + 1] + 1];
    const double cx = xy[2 * tri[t + 2]], cy = xy[2 * tri[t + 2] + 1];
    const double a = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    EXPECT_GE(a, 0.0) << "triangle " << t / 3 << " is clockwise";
    area += a / 2;
  }
  return {tri.size() / 3, area};
}

TEST(Earcut, RandomPolygonsWithHolesCoverTheirArea) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    std::vector<double> xy;
    std::vector<std::uint32_t> holes;
    const int outer_n = 12 + static_cast<int>(rng() % 200);  // wide enough to hold every hole
    star(xy, rng, 0, 0, 6, 10, outer_n, round % 2 == 1);  // either winding
    double expected = std::abs(ring_area(xy, 0, xy.size() / 2));
    // Holes on a grid inside the radius every outer vertex exceeds, far enough apart not to touch.
    const int h = static_cast<int>(rng() % 5);
    for (int k = 0; k < h; ++k) {
      const double cx = -3 + 2.0 * (k % 3), cy = -2 + 2.5 * (k / 3);
      const std::size_t begin = xy.size() / 2;
      holes.push_back(static_cast<std::uint32_t>(begin));
      star(xy, rng, cx, cy, 0.3, 0.8, 3 + static_cast<int>(rng() % 12), round % 3 == 0);
      expected -= std::abs(ring_area(xy, begin, xy.size() / 2));
    }
    auto tri = triangulate(xy, holes);
    ASSERT_TRUE(tri.has_value()) << "round " << round;
    const Checked c = check_invariants(xy, *tri);
    const std::size_t n = xy.size() / 2;
    EXPECT_EQ(c.triangles, n + 2 * holes.size() - 2) << "round " << round;
    EXPECT_NEAR(c.area, expected, 1e-9 * expected) << "round " << round;
  }
}

TEST(Earcut, LayoutFaults) {
  const std::vector<double> square = {0, 0, 1, 0, 1, 1, 0, 1};
  EXPECT_EQ(triangulate(std::vector<double>{0, 0, 1}, {}).error(), Failure::BadLayout);
  EXPECT_EQ(triangulate(square, std::vector<std::uint32_t>{0}).error(), Failure::BadLayout);  // hole at vertex 0
  EXPECT_EQ(triangulate(square, std::vector<std::uint32_t>{3, 2}).error(), Failure::BadLayout);
  EXPECT_EQ(triangulate(square, std::vector<std::uint32_t>{5}).error(), Failure::BadLayout);
  EXPECT_TRUE(triangulate(std::vector<double>{0, 0, 1, 0}, {})->empty());
  EXPECT_EQ(triangulate(square, {})->size(), 6u);
}

// Inputs that are not simple polygons must still end, with counter-clockwise triangles only.
TEST(Earcut, DegenerateInputTerminates) {
  const std::vector<std::vector<double>> cases = {
      {0, 0, 1, 1, 2, 2, 3, 3},                          // all collinear
      {0, 0, 0, 0, 0, 0, 0, 0},                          // one point repeated
      {0, 0, 2, 0, 2, 2, 0, 2, 2, 0, 2, 2},              // repeated vertices
      {0, 0, 2, 2, 2, 0, 0, 2},                          // bow tie
      {0, 0, 4, 0, 4, 4, 2, 0, 0, 4},                    // self-touching
      {0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1},  // ring given twice
  };
  for (const auto& xy : cases) {
    auto tri = triangulate(xy, {});
    ASSERT_TRUE(tri.has_value());
    check_invariants(xy, *tri);
  }
  // A hole that is the outer ring itself, and holes of one and two vertices.
  const std::vector<double> xy = {0, 0, 4, 0, 4, 4, 0, 4, 0, 0, 4, 0, 4, 4, 0, 4, 2, 2, 1, 1, 3, 1};
  auto tri = triangulate(xy, std::vector<std::uint32_t>{4, 8, 9});
  ASSERT_TRUE(tri.has_value());
  check_invariants(xy, *tri);
}

// The work budget grows linearly with the ring, so a ring whose clipping cost grew quadratically
// would fail here instead of passing slowly.
TEST(Earcut, LargeRingFitsItsLinearBudget) {
  std::mt19937_64 rng(7);
  std::vector<double> xy;
  star(xy, rng, 0, 0, 999.99, 1000, 200'000, false);  // a near-circle: no vertex spikes
  auto tri = triangulate(xy, {});
  ASSERT_TRUE(tri.has_value());
  EXPECT_EQ(tri->size(), 3u * (200'000u - 2));
}

}  // namespace
