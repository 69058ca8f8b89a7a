/*
 * Checks the polygon operations (intersection, union_all, difference, intersects and the prepared
 * set with its twins) against areas and part counts worked out by hand. The members of an operand
 * are read by even-odd parity, so overlaps cancel. Several tests repeat the calls on the shared
 * pool and require the same answers as on one thread. Areas are measured here with the shoelace
 * formula, apart from the library.
 */
#include "ql_base/geos/geos.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ql_base/parallel/parallel.hpp"

namespace {

using ql_base::geos::Point;
using ql_base::geos::Polygon;
using ql_base::geos::Ring;

// A closed axis-aligned ring: five points, the last repeating the first.
Ring rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

// Shoelace sum over consecutive pairs, which needs the ring closed; the absolute value makes the
// result independent of orientation.
double ring_area(const Ring& r) {
  double s = 0.0;
  for (std::size_t k = 0; k + 1 < r.size(); ++k) s += r[k].x * r[k + 1].y - r[k + 1].x * r[k].y;
  return std::fabs(s) / 2.0;
}

// Exteriors minus holes, which assumes each result polygon's holes lie inside its exterior.
double area(const std::vector<Polygon>& ps) {
  double a = 0.0;
  for (const auto& p : ps) {
    a += ring_area(p.exterior);
    for (const auto& h : p.holes) a -= ring_area(h);
  }
  return a;
}

const std::vector<Polygon> kClip = {Polygon{rect(0, 0, 10, 10), {}}};

struct AreaCase {
  const char* what;
  std::vector<Polygon> subject;
  double area;
};

TEST(GeosIntersection, EvenOddAreaOfEachSubjectInsideTheClip) {
  // Worked areas: the east-edge square keeps [8,10]x[2,4] = 4; overlapping 4x4 squares give 16 +
  // 16 - 2*4 = 24; the hole outside its exterior adds 4 + 1 = 5; the bowtie's two triangles are 4
  // each; the nested squares alternate to 81 - 49 + 25 - 9 + 1 = 49.
  const std::vector<AreaCase> cases = {
      {"a square across the east edge", {{rect(8, 2, 12, 4), {}}}, 4.0},
      {"a square wholly outside", {{rect(20, 20, 30, 30), {}}}, 0.0},
      {"a polygon with a hole", {{rect(1, 1, 9, 9), {rect(2, 2, 4, 4)}}}, 60.0},
      {"two overlapping members lose their common part", {{rect(1, 1, 5, 5), {}}, {rect(3, 3, 7, 7), {}}}, 24.0},
      {"two identical members cancel", {{rect(1, 1, 5, 5), {}}, {rect(1, 1, 5, 5), {}}}, 0.0},
      {"a hole outside its exterior adds area", {{rect(1, 1, 3, 3), {rect(5, 5, 6, 6)}}}, 5.0},
      {"a bowtie ring keeps both lobes", {{Ring{{0, 0}, {4, 4}, {4, 0}, {0, 4}, {0, 0}}, {}}}, 8.0},
      {"a ring of three points encloses nothing", {{Ring{{1, 1}, {2, 2}, {1, 1}}, {}}}, 0.0},
      {"a degenerate hole is ignored", {{rect(1, 1, 3, 3), {Ring{{2, 2}, {2.5, 2.5}, {2, 2}}}}}, 4.0},
      {"no polygon at all", {}, 0.0},
      {"five nested members alternate in and out",
       {{rect(0, 0, 9, 9), {}}, {rect(1, 1, 8, 8), {}}, {rect(2, 2, 7, 7), {}}, {rect(3, 3, 6, 6), {}},
        {rect(4, 4, 5, 5), {}}},
       81.0 - 49.0 + 25.0 - 9.0 + 1.0},
      {"three members over one spot: the spot is inside an odd number",
       {{rect(1, 1, 3, 3), {}}, {rect(2, 1, 4, 3), {}}, {rect(2, 2, 5, 5), {}}},
       // cells of 1x1: [1,2]x[1,3] once (2), [2,3]x[1,2] twice, [2,3]x[2,3] thrice (1),
       // [3,4]x[1,2] once (1), [3,4]x[2,3] twice, rest of [2,5]x[2,5] once (9 - 2 = 7)
       2.0 + 1.0 + 1.0 + 7.0},
  };
  for (const auto& c : cases) {
    auto r = ql_base::geos::intersection(c.subject, kClip);
    ASSERT_TRUE(r) << c.what;
    EXPECT_NEAR(area(*r), c.area, 1e-9) << c.what;
    // Each result exterior is non-empty and lies within the clip's x range [0,10].
    for (const auto& p : *r) {
      EXPECT_FALSE(p.exterior.empty()) << c.what;
      for (const auto& pt : p.exterior) {
        EXPECT_GE(pt.x, 0.0);
        EXPECT_LE(pt.x, 10.0);
      }
    }
  }
}

TEST(GeosIntersection, SeparatePartsComeBackAsSeparatePolygons) {
  // The subjects are cut to [0,2]x[1,3] and [8,10]x[6,8], 4 each and apart, so two polygons
  // totalling 8.
  std::vector<Polygon> subject = {{rect(-2, 1, 2, 3), {}}, {rect(8, 6, 12, 8), {}}};
  auto r = ql_base::geos::intersection(subject, kClip);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_NEAR(area(*r), 8.0, 1e-12);
}

TEST(GeosUnionAll, JoinsOverlapsOnce) {
  // 16 + 16 with the 2x2 overlap counted once, plus the separate unit square: 29.
  std::vector<Polygon> ps = {{rect(0, 0, 4, 4), {}}, {rect(2, 2, 6, 6), {}}, {rect(10, 10, 11, 11), {}}};
  auto r = ql_base::geos::union_all(ps);
  ASSERT_TRUE(r);
  EXPECT_NEAR(area(*r), 16.0 + 16.0 - 4.0 + 1.0, 1e-12);
  // Each operand is its own even-odd region: a member whose two rings overlap loses their common
  // part before the union.
  std::vector<Polygon> holed = {{rect(0, 0, 4, 4), {rect(2, 2, 6, 6)}}, {rect(20, 0, 21, 1), {}}};
  // By parity each ring of the holed member keeps 16 - 4 = 12 outside the other, and the unit
  // square adds 1.
  auto h = ql_base::geos::union_all(holed);
  ASSERT_TRUE(h);
  EXPECT_NEAR(area(*h), 12.0 + 12.0 + 1.0, 1e-12);
  auto none = ql_base::geos::union_all({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(GeosUnionAll, NestedRingsStayApart) {
  // 300 square rings one inside the other: every part's envelope holds all the inner ones.
  std::vector<Polygon> rings;
  double expected = 0.0;
  // k runs 2, 4, ..., 600: 300 annuli of area (2k+2)^2 - (2k)^2 = 8k + 4. The next inner edge, at
  // k + 2, is one unit past this outer edge at k + 1, so none touch and each stays its own part.
  // Integer coordinates keep the sums exact, hence EXPECT_EQ.
  for (int k = 2; k <= 600; k += 2) {
    rings.push_back({rect(-k - 1, -k - 1, k + 1, k + 1), {rect(-k, -k, k, k)}});
    expected += (2.0 * k + 2) * (2.0 * k + 2) - (2.0 * k) * (2.0 * k);
  }
  auto r = ql_base::geos::union_all(rings);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), rings.size());
  EXPECT_EQ(area(*r), expected);
}

TEST(GeosUnionAll, ManyMembersGiveOneRegionOnAnyThread) {
  // 3 600 overlapping squares: enough member points that the union's check locates them in runs
  // on the pool when called from outside it, and in one run from inside a task.
  std::vector<Polygon> squares;
  // Side-2 squares at every integer offset 0 to 59 overlap their neighbours and cover [0,61]^2
  // exactly, area 3721.
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) squares.push_back({rect(i, j, i + 2, j + 2), {}});
  auto outside = ql_base::geos::union_all(squares);
  ASSERT_TRUE(outside);
  ASSERT_EQ(outside->size(), 1u);
  EXPECT_EQ(area(*outside), 61.0 * 61.0);
  // Each slot starts as a failure, so a task that did not run trips the ASSERT; pool results must
  // equal the outside result exactly, not just in area.
  std::vector<ql_base::geos::Result> inside(2, std::unexpected(ql_base::geos::Failure{}));
  ql_base::parallel::for_each_index(inside.size(), [&](std::size_t k) { inside[k] = ql_base::geos::union_all(squares); });
  for (const auto& r : inside) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *outside);
  }
}

TEST(GeosIntersection, OneContextPerThreadOnThePool) {
  // Many intersections at once on the shared pool give the same areas as on one thread.
  const std::size_t n = 2000;
  auto out = ql_base::parallel::ordered_map(n, [&](std::size_t i) -> std::expected<double, int> {
    // s is 0 to 16; the subject [s-5, s+1] x [1,2] has height 1, so its clipped area is its x
    // overlap with [0,10]: 1 at s = 0, 3 at s = 12, 0 (through the max) at s = 16.
    const double s = static_cast<double>(i % 17);
    std::vector<Polygon> subject = {{rect(s - 5, 1, s + 1, 2), {}}};
    auto r = ql_base::geos::intersection(subject, kClip);
    if (!r) return std::unexpected(1);
    return area(*r);
  });
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = static_cast<double>(i % 17);
    const double expect = std::max(0.0, std::min(s + 1, 10.0) - std::max(s - 5, 0.0));
    EXPECT_NEAR((*out)[i], expect, 1e-12) << i;
  }
}

TEST(GeosDifference, EvenOddOperandsAndFailureFreeCases) {
  std::vector<Polygon> subject = {{rect(0, 0, 10, 10), {}}};
  // The strip [4,6] overshoots the square in y and cuts it into two 4 x 10 parts, 80 in all.
  std::vector<Polygon> cut = {{rect(4, -1, 6, 11), {}}};
  auto d = ql_base::geos::difference(subject, cut);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 2u);
  EXPECT_NEAR(area(*d), 80.0, 1e-12);
  // A bow tie is its two lobes; subtracting everything leaves nothing.
  std::vector<Polygon> bow = {{{{0, 0}, {2, 2}, {2, 0}, {0, 2}, {0, 0}}, {}}};
  auto all = ql_base::geos::difference(bow, std::vector<Polygon>{{rect(-1, -1, 3, 3), {}}});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(GeosIntersects, TouchingCountsAndHolesDoNot) {
  using ql_base::geos::Shape;
  // The region is [0,10]^2 with the hole [4,6]^2. Shape's three fields are used here as points,
  // lines and polygons. Touching the boundary, the hole's ring included, is a hit; lying wholly in
  // the hole is not.
  std::vector<Polygon> holed = {{rect(0, 0, 10, 10), {rect(4, 4, 6, 6)}}};
  struct Case {
    const char* what;
    Shape shape;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"corner touch", Shape{{}, {}, {{rect(10, 10, 11, 11), {}}}}, true},
      {"inside the hole", Shape{{}, {}, {{rect(4.5, 4.5, 5.5, 5.5), {}}}}, false},
      {"point on the hole's ring", Shape{{{4, 5}}, {}, {}}, true},
      {"point in the hole", Shape{{{5, 5}}, {}, {}}, false},
      {"line crossing", Shape{{}, {{{-1, 1}, {1, 1}}}, {}}, true},
      {"line outside", Shape{{}, {{{-3, 1}, {-1, 1}}}, {}}, false},
      {"empty shape", Shape{}, false},
  };
  auto prepared = ql_base::geos::PreparedPolygons::make(holed);
  ASSERT_TRUE(prepared);
  for (const Case& c : cases) {
    auto free_hit = ql_base::geos::intersects(c.shape, holed);
    ASSERT_TRUE(free_hit) << c.what;
    EXPECT_EQ(*free_hit, c.hit) << c.what;
    auto hit = prepared->intersects(c.shape);
    ASSERT_TRUE(hit) << c.what;
    EXPECT_EQ(*hit, c.hit) << c.what;
  }
  // [0,20] x [0,10] minus the holed square leaves the right half (100) and the hole (4).
  auto rest = prepared->subtract_from(std::vector<Polygon>{{rect(0, 0, 20, 10), {}}});
  ASSERT_TRUE(rest);
  EXPECT_NEAR(area(*rest), 100.0 + 4.0, 1e-12);
}

// Twins made on pool threads answer exactly what the set itself answers: for a region taken as
// given (many members, large enough to be cut into a grid of pieces) and for one rebuilt by
// parity (two overlapping squares, whose common part is outside the region).
TEST(GeosPrepared, TwinsOnThePoolAnswerAsTheSet) {
  using ql_base::geos::PreparedPolygons;
  using ql_base::geos::Shape;
  std::vector<Polygon> grid;
  // 1600 squares of side 2 on a pitch of 3, so no two touch.
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) grid.push_back({rect(i * 3.0, j * 3.0, i * 3.0 + 2.0, j * 3.0 + 2.0), {}});
  const std::vector<Polygon> overlapping = {{rect(0, 0, 10, 10), {}}, {rect(5, 5, 15, 15), {}}};
  std::vector<std::vector<Polygon>> subjects;
  for (int k = 0; k < 64; ++k) {
    // Rectangles spread by modular steps over about [0,120]^2, widths 1.5 to 16.5, height three
    // quarters of the width.
    const double x = (k * 37 % 113) * 1.05, y = (k * 53 % 109) * 1.1, w = 1.5 + (k % 7) * 2.5;
    subjects.push_back({{rect(x, y, x + w, y + w * 0.75), {}}});
  }
  for (const std::vector<Polygon>* region : std::vector<const std::vector<Polygon>*>{&grid, &overlapping}) {
    auto set = PreparedPolygons::make(*region);
    ASSERT_TRUE(set);
    std::vector<std::vector<Polygon>> expected;
    std::vector<bool> expected_hit;
    for (const auto& s : subjects) {
      auto rest = set->subtract_from(s);
      ASSERT_TRUE(rest);
      expected.push_back(*rest);
      auto hit = set->intersects(Shape{{}, {}, s});
      ASSERT_TRUE(hit);
      expected_hit.push_back(*hit);
    }
    std::vector<std::vector<Polygon>> got(subjects.size());
    // -1 marks a subject that no twin answered; it matches neither 0 nor 1, so the check below
    // fails.
    std::vector<int> got_hit(subjects.size(), -1);
    constexpr std::size_t kRuns = 4;
    ql_base::parallel::for_each_index(kRuns, [&](std::size_t r) {
      // Each task builds its own twin and takes every fourth subject from r, so each index is
      // written by one task only; if a twin fails to build, its subjects stay unanswered and fail
      // the checks.
      auto twin = set->twin(*region);
      if (!twin) return;
      for (std::size_t i = r; i < subjects.size(); i += kRuns) {
        auto rest = twin->subtract_from(subjects[i]);
        auto hit = twin->intersects(Shape{{}, {}, subjects[i]});
        if (rest) got[i] = *rest;
        if (hit) got_hit[i] = *hit ? 1 : 0;
      }
    });
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      EXPECT_EQ(got[i], expected[i]) << "subject " << i;
      EXPECT_EQ(got_hit[i], expected_hit[i] ? 1 : 0) << "subject " << i;
    }
  }
}

}  // namespace
