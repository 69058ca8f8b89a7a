#include "ql_geo/earcut/earcut.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using ql_geo::earcut::Failure;
using ql_geo::earcut::Stats;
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


// Polygons of every kind the clipper meets: simple stars with holes, integer rings that cross and
// touch themselves with integer holes (ties everywhere), grids of aligned square holes and combs.
struct Polygon {
  std::vector<double> xy;
  std::vector<std::uint32_t> holes;
};

std::vector<Polygon> corpus() {
  std::mt19937_64 rng(20261217);
  std::vector<Polygon> out;
  auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * static_cast<double>(rng() >> 11) / 9007199254740992.0; };
  auto star_ring = [&](Polygon& p, double cx, double cy, double r_lo, double r_hi, int n, bool cw) {
    for (int k = 0; k < n; ++k) {
      const int j = cw ? n - 1 - k : k;
      const double t = (j + uniform(0.1, 0.9)) * 2 * std::numbers::pi / n, r = uniform(r_lo, r_hi);
      p.xy.push_back(cx + r * std::cos(t));
      p.xy.push_back(cy + r * std::sin(t));
    }
  };
  for (int round = 0; round < 400; ++round) {
    Polygon p;
    star_ring(p, 0, 0, 6, 10, 12 + static_cast<int>(rng() % 300), round % 2 == 1);
    const int h = static_cast<int>(rng() % 30);
    for (int k = 0; k < h; ++k) {
      p.holes.push_back(static_cast<std::uint32_t>(p.xy.size() / 2));
      star_ring(p, -4 + 1.2 * (k % 7), -4 + 1.2 * (k / 7), 0.2, 0.5, 3 + static_cast<int>(rng() % 12), round % 3 == 0);
    }
    out.push_back(std::move(p));
  }
  for (int round = 0; round < 600; ++round) {
    Polygon p;
    const int n = 3 + static_cast<int>(rng() % 150), r = 2 + static_cast<int>(rng() % 30);
    for (int i = 0; i < 2 * n; ++i) p.xy.push_back(static_cast<double>(rng() % r));
    const int h = static_cast<int>(rng() % 12);
    for (int k = 0; k < h; ++k) {
      p.holes.push_back(static_cast<std::uint32_t>(p.xy.size() / 2));
      const int m = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < 2 * m; ++i) p.xy.push_back(static_cast<double>(rng() % r));
    }
    out.push_back(std::move(p));
  }
  for (int round = 0; round < 60; ++round) {
    Polygon p;
    const int k = 3 + static_cast<int>(rng() % 15), gap = static_cast<int>(rng() % 3);
    const double s = (2.0 + gap) * k + 2;
    p.xy = {0, 0, s, 0, s, s, 0, s};
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) {
        if (rng() % 4 == 0) continue;
        p.holes.push_back(static_cast<std::uint32_t>(p.xy.size() / 2));
        const double x = 1 + (2.0 + gap) * j, y = 1 + (2.0 + gap) * i;
        if (rng() % 2)
          p.xy.insert(p.xy.end(), {x, y, x + 2, y, x + 2, y + 2, x, y + 2});
        else
          p.xy.insert(p.xy.end(), {x, y, x, y + 2, x + 2, y + 2, x + 2, y});
      }
    out.push_back(std::move(p));
  }
  for (int teeth = 1; teeth < 300; teeth += 13) {
    Polygon p;
    const double w = 2.0 * teeth, h = 1.0 + static_cast<double>(rng() % 1000);
    p.xy = {0, 0, w, 0, w, 1};
    for (int t = teeth - 1; t >= 0; --t) p.xy.insert(p.xy.end(), {2.0 * t + 1.5, 1, 2.0 * t + 1.5, h, 2.0 * t + 0.5, h, 2.0 * t + 0.5, 1});
    p.xy.insert(p.xy.end(), {0, 1});
    out.push_back(std::move(p));
  }
  return out;
}

// FNV-1a over every polygon's answer: a refusal, or its triangles.
template <class F>
std::uint64_t digest(F&& triangulate_one) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const Polygon& p : corpus()) {
    auto tri = triangulate_one(p);
    mix(tri ? tri->size() : ~std::uint64_t{0});
    if (tri)
      for (std::uint32_t v : *tri) mix(v);
  }
  return h;
}

// The answers of the clipper as it was before its walks learnt to pass over settled vertices and
// its hole bridges to use a grid: every polygon it triangulated comes out the same, index for index.
TEST(Earcut, ResultsStayThoseOfTheWalkingClipper) {
  EXPECT_EQ(digest([](const Polygon& p) { return triangulate(p.xy, p.holes); }), 0x7d3bd0d34ddf7f1aull);
}

// 5 625 holes: bridging them one by one used to walk the whole ring for each.
TEST(Earcut, SquareWithManyHolesFitsItsBudget) {
  const int k = 75;
  const double s = 3.0 * k + 1;
  std::vector<double> xy = {0, 0, s, 0, s, s, 0, s};
  std::vector<std::uint32_t> holes;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      holes.push_back(static_cast<std::uint32_t>(xy.size() / 2));
      const double x = 1 + 3.0 * j, y = 1 + 3.0 * i;
      xy.insert(xy.end(), {x, y, x + 2, y, x + 2, y + 2, x, y + 2});
    }
  Stats stats;
  auto tri = triangulate(xy, holes, &stats);
  ASSERT_TRUE(tri.has_value());
  EXPECT_DOUBLE_EQ(check_invariants(xy, *tri).area, s * s - 4.0 * k * k);
  EXPECT_EQ(stats.split_steps, 0u);
  EXPECT_LE(stats.steps, ql_geo::earcut::work_budget_for(xy.size() / 2));
}

// Random rings of 1 600 positions cross themselves everywhere; splitting them costs the cube of
// their size. Each is triangulated or refused once its split budget is spent, never later.
TEST(Earcut, CrossedRingsStopAtTheirSplitBudget) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1000);
  const std::size_t n = 1600;
  const std::uint64_t split_budget = ql_geo::earcut::split_budget_for(n);
  EXPECT_EQ(split_budget, 1'000'000u + 48u * 1600u * 11u);
  int refused = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<double> xy;
    for (std::size_t i = 0; i < 2 * n; ++i) xy.push_back(u(rng));
    Stats stats;
    auto tri = triangulate(xy, {}, &stats);
    EXPECT_LE(stats.split_steps, split_budget);
    EXPECT_LE(stats.steps, 2 * split_budget);
    if (tri) {
      check_invariants(xy, *tri);
      continue;
    }
    ++refused;
    EXPECT_EQ(tri.error(), Failure::TooMuchSplitting);
    EXPECT_EQ(stats.split_steps, split_budget);
    EXPECT_EQ(ql_geo::earcut::describe(tri.error(), n),
              "the polygon of 1600 vertices crosses itself past its budget of 1844800 steps for splitting it");
  }
  EXPECT_GE(refused, 5);
  EXPECT_EQ(ql_geo::earcut::describe(Failure::BadLayout, 4), "Unknown error");
}

}  // namespace
