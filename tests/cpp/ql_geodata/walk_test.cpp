/*
 * Tests for two walk helpers: cutting a line by fractions of its length with linref, and the split
 * helpers that read connector references, write Python-style repr strings and sort by position.
 * The linref cases check where each cut lands, whether the result is flagged as a point, and how
 * negative, reversed, out-of-range and NaN fractions are handled. The split cases show how each
 * shape of connector entry is kept or dropped. They also check that sort_by_at is stable and
 * places NaN positions last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/walk/linref.hpp"
#include "ql_geodata/walk/split.hpp"

namespace {

namespace linref = ql_geodata::walk::linref;
namespace split = ql_geodata::walk::split;
using linref::Position;

// Runs a cut and checks the point flag at once, so each case need only compare the positions.
std::vector<Position> cut(const std::vector<Position>& line, double a, double b, bool point) {
  auto c = linref::substring_normalized(line, a, b);
  EXPECT_EQ(c.is_point, point) << a << " " << b;
  return c.positions;
}

bool same(const std::vector<Position>& got, const std::vector<Position>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].x != want[i].x || got[i].y != want[i].y) return false;
  return true;
}

TEST(WalkLinref, CutsOfAStraightLine) {
  const std::vector<Position> line = {{0, 0}, {10, 0}};
  struct Case {
    double a, b;
    bool point;
    std::vector<Position> want;
  };
  // On a 10-unit line, each fraction maps to its distance times 10. A negative fraction counts
  // back from the end, so -0.3 lands at 7. Values beyond the ends are clamped: -2 lands at 0 and
  // 1.5 at 10. When both ends land on one spot, such as -0.5 and 0.5 both at 5, the result is a
  // single point. A start past the end gives positions in reverse order.
  const std::vector<Case> cases = {
      {0.2, 0.7, false, {{2, 0}, {7, 0}}}, {0, 1, false, {{0, 0}, {10, 0}}},  {0.7, 0.2, false, {{7, 0}, {2, 0}}},
      {0.5, 0.5, true, {{5, 0}}},          {1, 1.5, true, {{10, 0}}},          {-0.3, 1, false, {{7, 0}, {10, 0}}},
      {-1, -2, true, {{0, 0}}},            {-0.5, 0.5, true, {{5, 0}}},        {0.5, -0.5, true, {{5, 0}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(cut(line, c.a, c.b, c.point), c.want)) << c.a << " " << c.b;
}

TEST(WalkLinref, InnerVerticesAndRepeatedPositions) {
  EXPECT_TRUE(same(cut({{0, 0}, {10, 0}, {10, 10}}, 0.25, 0.75, false), {{5, 0}, {10, 0}, {10, 5}}));
  // the zero-length first pair is passed over by the interpolation
  EXPECT_TRUE(same(cut({{0, 0}, {0, 0}, {10, 0}}, 0.3, 0.6, false), {{3, 0}, {6, 0}}));
  EXPECT_TRUE(same(cut({{0, 0}, {0, 0}, {10, 0}}, 0.0, 1.0, false), {{0, 0}, {10, 0}}));
  EXPECT_TRUE(std::signbit(linref::length(std::vector<Position>{{1, 1}})));  // sums start at -0.0
  // NaN fractions are accepted
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto c = linref::substring_normalized(std::vector<Position>{{0, 0}, {10, 0}}, 0.0, nan);
  EXPECT_FALSE(c.positions.empty());
}

TEST(WalkSplit, PythonRepr) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Strings get single quotes unless they contain a single quote and no double quote. Tab, return
  // and backslash are escaped, while byte 0x01 and é are written as they are.
  const std::vector<Case> cases = {
      {R"({"k": null})", "{'k': None}"}, {R"([1, "a"])", "[1, 'a']"}, {R"("it's")", "\"it's\""},
      {R"("a'b\"c")", R"('a\'b"c')"},    {R"("x\ny\\")", R"('x\ny\\')"}, {"[true, false, 2.0, 2.5, -3]", "[True, False, 2.0, 2.5, -3]"},
      {R"("")", "''"},                   {R"("\t\r\u0001é")", "'\\t\\r\x01é'"},
  };
  for (const auto& c : cases) {
    auto v = ql_base::json::parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(split::python_repr(*v), c.want) << c.json;
  }
}

TEST(WalkSplit, ConnectorReferenceShapes) {
  auto v = ql_base::json::parse(R"([
    {"connector_id": "a", "at": 0.25}, {"connector_id": "", "connectorId": "c7"}, {"connector_id": 0},
    ["p", 0.5], ["short"], "s", 3, null, {"connectorId": null, "at": 1},
    {"connector_id": "t", "at": " 0.5 "}, {"connector_id": "u", "at": "x"}, {"connector_id": "v", "at": null},
    {"connector_id": 12, "at": true}, {"connector_id": true, "at": false}, {"connector_id": [1, "a"], "at": "-INF"},
    {"connector_id": {"k": null}, "at": "nan"}, {"connector_id": 2.0, "at": [1]}, [null, 1], [2.5, "1e-1"]
  ])");
  ASSERT_TRUE(v);
  // An entry is kept when it is an object with a usable id and position, or a two-item array. An
  // empty connector_id falls back to connectorId. Ids 0 and null, and the string, number and null
  // entries, give no ref. A missing position reads as 0, but null, "x" or an array drops the
  // entry. Booleans read as 1 and 0, and position strings are trimmed and may be "-INF" or "nan".
  // Ids that are not strings are written in Python form: 12 becomes "12", true becomes "True" and
  // [1, "a"] becomes "[1, 'a']".
  auto refs = split::parse_connector_refs(&*v);
  std::vector<std::pair<std::string, double>> want = {{"a", 0.25}, {"c7", 0.0}, {"p", 0.5},   {"t", 0.5},
                                                      {"12", 1.0}, {"True", 0.0}, {"[1, 'a']", -INFINITY},
                                                      {"{'k': None}", NAN}, {"2.5", 0.1}};
  ASSERT_EQ(refs.size(), want.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(refs[i].id, want[i].first);
    if (std::isnan(want[i].second)) {
      EXPECT_TRUE(std::isnan(refs[i].at));
    } else {
      EXPECT_EQ(refs[i].at, want[i].second);
    }
  }
  EXPECT_TRUE(split::parse_connector_refs(nullptr).empty());
}

TEST(WalkSplit, StableSortPlacesNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (bool with_nan : {false, true}) {
    for (std::size_t n : {3u, 17u, 100u}) {
      std::vector<split::ConnectorRef> refs;
      for (std::size_t i = 0; i < n; ++i)
        refs.push_back({std::to_string(i), with_nan && i % 7 == 3 ? nan : double((n - i) % 5)});
      split::sort_by_at(refs);
      ASSERT_EQ(refs.size(), n);
      std::vector<bool> seen(n);
      for (const auto& r : refs) seen[std::stoul(r.id)] = true;
      for (bool b : seen) EXPECT_TRUE(b);
      // NaN positions last, in input order; the numbers before them ascend, stable
      std::size_t first_nan = n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(refs[i].at)) {
          first_nan = i;
          break;
        }
      for (std::size_t i = first_nan; i < n; ++i) {
        EXPECT_TRUE(std::isnan(refs[i].at));
        if (i > first_nan) {
          EXPECT_LT(std::stoul(refs[i - 1].id), std::stoul(refs[i].id));
        }
      }
      // With n = 3 no index reaches 3, so no NaN is present. That is why the test requires one
      // only for larger n.
      if (with_nan && n > 3) {
        EXPECT_LT(first_nan, n);
      }
      for (std::size_t i = 1; i < first_nan; ++i) {
        EXPECT_LE(refs[i - 1].at, refs[i].at);
        if (refs[i - 1].at == refs[i].at) {
          EXPECT_LT(std::stoul(refs[i - 1].id), std::stoul(refs[i].id));
        }
      }
    }
  }
}

}  // namespace
