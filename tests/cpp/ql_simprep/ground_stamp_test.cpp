/*
 * Checks height stamping. A position is an array of at least two elements whose first element is a
 * number; it is replaced by its first two elements plus a height. That height is the base on flat
 * ground, or the base plus the terrain height where a terrain mesh lies under it. Nested arrays
 * are walked and other values are left alone. stamp_coords, which returns the stamped value, and
 * stamp_in_place, which edits its argument, must agree.
 */
#include "ql_simprep/ground_stamp/ground_stamp.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ql_simprep/ground_test_support.hpp"

namespace {

using namespace ground_test;
namespace gs = ql_simprep::ground_stamp;

TEST(HeightStamping, FlatGroundTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double base;
    const char* in;
    const char* out;
  };
  // Elements after y are dropped, and a one-element array is not a position. The second element
  // need not be a number, objects are not searched, a NaN height is written as null, and -0.0 and
  // 1e300 keep their values.
  const Case cases[] = {
      {0.1, "[10,20]", "[10,20,0.1]"},
      {0.1, "[10.5,20.5,7,8]", "[10.5,20.5,0.1]"},
      {0.1, "[5]", "[5]"},
      {0.1, "[]", "[]"},
      {0.1, "null", "null"},
      {0.1, "\"ring\"", "\"ring\""},
      {0.1, "{\"a\":[1,2]}", "{\"a\":[1,2]}"},
      {0.0, "[1,\"y\"]", "[1,\"y\",0.0]"},
      {0.05, "[[[1,2],[3,4]]]", "[[[1,2,0.05],[3,4,0.05]]]"},
      {0.05, "[[[[1,2]]],[[[3,4]],[]]]", "[[[[1,2,0.05]]],[[[3,4,0.05]],[]]]"},
      {nan, "[1,2]", "[1,2,null]"},
      {0.0, "[-0.0,1e300]", "[-0.0,1e+300,0.0]"},
  };
  for (const auto& c : cases) {
    const Value in = parse(c.in);
    EXPECT_EQ(plain(gs::stamp_coords(c.base, in, nullptr)), c.out) << c.in;
    Value owned = in;
    gs::stamp_in_place(c.base, owned, nullptr);
    EXPECT_EQ(plain(owned), c.out) << c.in;
  }
}

TEST(HeightStamping, TerrainUnderThePositionAddsItsHeight) {
  // A sheet at 12.5 m over ±100 m about the frame origin.
  std::vector<double> xyz = {-100, -100, 12.5, 100, -100, 12.5, 100, 100, 12.5, -100, 100, 12.5};
  std::vector<std::uint32_t> idx = {0, 1, 2, 0, 2, 3};
  auto mesh = ql_geo::terrain_sample::TerrainMesh::create(xyz, idx);
  ASSERT_TRUE(mesh);
  const auto terrain = gs::FramedTerrain::at(*mesh, 8.54, 47.37);
  // At the frame origin the sheet lies 12.5 m up, so 0.05 becomes 12.55.
  EXPECT_EQ(plain(gs::stamp_coords(0.05, parse("[8.54,47.37]"), &terrain)), "[8.54,47.37,12.55]");
  EXPECT_EQ(plain(gs::stamp_coords(0.05, parse("[8.6,47.37]"), &terrain)), "[8.6,47.37,0.05]");  // off the sheet

  std::vector<double> high = {-100, -100, 1e308, 100, -100, 1e308, 0, 100, 1e308};
  std::vector<std::uint32_t> tri = {0, 1, 2};
  auto tall = ql_geo::terrain_sample::TerrainMesh::create(high, tri);
  ASSERT_TRUE(tall);
  const auto overflow = gs::FramedTerrain::at(*tall, 8.54, 47.37);
  // 1e308 + 1e308 overflows to infinity, which is written as null like the NaN case.
  EXPECT_EQ(plain(gs::stamp_coords(1e308, parse("[8.54,47.37]"), &overflow)), "[8.54,47.37,null]");
}

}  // namespace
