/*
 * Tests for the ground code: polygon area, merging of layer objects, material and street tables,
 * clip windows and the polygon built around a road. The GeoJSON polygons that carve::planar_area
 * and the road test read are built straight from coordinates, while layer objects come from JSON
 * text through parse. The road test turns the returned layer geometry into ql_base::geos polygons,
 * so the GEOS intersects call decides whether a point lies inside the road's area.
 */
#include "ql_geodata/ground/ground.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/geos/geos.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/geojson/reader.hpp"

namespace {

namespace json = ql_base::json;
namespace ground = ql_geodata::ground;
using ql_geodata::geojson::Coord;
using ql_geodata::geojson::LineString;
using ql_geodata::geojson::Polygon;

// Records a failed parse as a test failure, then hands back an empty Value so the calling test can
// still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

LineString ring(std::initializer_list<Coord> cs) { return LineString{std::vector<Coord>(cs)}; }

// Worked area: the square is 16 minus its 1 by 1 hole, giving 15. The second polygon has two
// positions, so it encloses nothing. The triangle's 0.5 minus its 9 square metre hole gives -8.5,
// and the expected 8.5 shows that the sign is dropped for each polygon. The empty polygon adds 0.
TEST(GroundArea, ShoelacePerRingTakenPositive) {
  // A clockwise square with a counter-clockwise hole, a two-position ring and an empty polygon.
  const Polygon square{ring({{0, 0}, {0, 4}, {4, 4}, {4, 0}, {0, 0}}), {ring({{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}})}};
  const Polygon degenerate{ring({{0, 0}, {5, 5}}), {}};
  const Polygon hole_bigger{ring({{0, 0}, {1, 0}, {1, 1}, {0, 0}}), {ring({{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}})}};
  const Polygon all[] = {square, degenerate, hole_bigger, Polygon{}};
  EXPECT_DOUBLE_EQ(ground::carve::planar_area(all), 15.0 + 0.0 + 8.5 + 0.0);
}

TEST(GroundMerge, FixedOrderThenTheRest) {
  // "soil" holds an array rather than an object, and the expected output gives it an empty
  // features list.
  json::Value first = parse(R"({"water":{"features":[1]},"extra":{"features":[2]},"soil":[9]})");
  json::Value second = parse(R"({"asphalt":{"type":"x","features":[3]},"water":{"features":[4]}})");
  // The expected text shows the five known layers first in a fixed order, then any other key in
  // the order it first appears. Features from the first object come before those from the second,
  // as in water [1,4]. Each layer's "type" is set to FeatureCollection, which replaces the "x"
  // that asphalt carried.
  json::Object merged = ground::merge_layers(std::move(first.as_object()), std::move(second.as_object()));
  EXPECT_EQ(json::to_plain(json::Value(std::move(merged))),
            R"({"asphalt":{"type":"FeatureCollection","features":[3]},)"
            R"("concrete":{"type":"FeatureCollection","features":[]},)"
            R"("water":{"type":"FeatureCollection","features":[1,4]},)"
            R"("soil":{"type":"FeatureCollection","features":[]},)"
            R"("vegetation":{"type":"FeatureCollection","features":[]},)"
            R"("extra":{"type":"FeatureCollection","features":[2]}})");
}

TEST(GroundClassify, TablesByFullLowerCase) {
  // U+212A, the Kelvin sign, lowercases to "k" under full Unicode case mapping, so the lookup sees
  // "park".
  EXPECT_EQ(ground::classify::land_use_material("PAR\u212A"), "vegetation");
  EXPECT_EQ(ground::classify::land_use_material("Parking"), "asphalt");
  EXPECT_FALSE(ground::classify::land_use_material(""));
  EXPECT_EQ(ground::classify::land_cover_material("WETLAND"), "water");
  EXPECT_TRUE(ground::classify::is_street("Living_Street"));
  EXPECT_FALSE(ground::classify::is_street("footway"));
  // buffer_distance is case-sensitive: only the exact key "motorway" gets 9 m, while "Motorway"
  // and a missing value both fall back to 3.5 m.
  EXPECT_EQ(ground::buffer_distance("motorway"), 9.0);
  EXPECT_EQ(ground::buffer_distance("Motorway"), 3.5);
  EXPECT_EQ(ground::buffer_distance(std::nullopt), 3.5);
}

TEST(GroundClip, WindowCornersAreOrdered) {
  // The bbox is given as 3,4,1,2, yet corner 0 is (1,2) and corner 2 is (3,4), so each axis is put
  // in order first. Corner 4 repeats corner 0, closing the ring.
  auto w = ground::clip::window({3, 4, 1, 2});
  EXPECT_EQ(w[0][0], 1);
  EXPECT_EQ(w[0][1], 2);
  EXPECT_EQ(w[2][0], 3);
  EXPECT_EQ(w[2][1], 4);
  EXPECT_EQ(w[4], w[0]);
}

}  // namespace

namespace ground_union_test {

// A self-crossing road whose floating union came back without the wedge at its second position:
// the point 3 m from that bend, inside the wedge (h = 4 m), must be in the road's polygon.
TEST(GroundRoads, SelfCrossingRoadKeepsEveryWedge) {
  const json::Value road = parse(R"({"type":"Feature","id":"r","properties":{"highway":"tertiary"},
    "geometry":{"type":"LineString","coordinates":[[40.86896726542821,-9.739670749517215],
    [40.86969035567585,-9.741629732563736],[40.87286862833454,-9.739525330565094],
    [40.87174803047519,-9.74111097302798],[40.87345711794064,-9.738970499900304]]}})");
  // One tertiary road, projected through a frame centred near its second position.
  auto layers = ground::road_layers(std::span<const json::Value>(&road, 1),
                                    ground::Frame::at(40.86970033698287, -9.740877938975416));
  ASSERT_TRUE(layers);
  const json::Value* features = (*layers)[0].value.find("features");
  ASSERT_TRUE(features && features->as_array().size() == 1u);
  const json::Value* geometry = features->as_array()[0].find("geometry");
  auto polygons = ql_geodata::geojson::parse_polygons(*geometry);
  ASSERT_TRUE(polygons);
  std::vector<ql_base::geos::Polygon> region;
  // Copies each exterior ring and each hole position by position, keeping ring order, so the GEOS
  // region has the same shape as the layer output.
  for (const Polygon& p : *polygons) {
    ql_base::geos::Polygon g;
    for (const Coord& c : p.exterior.coords) g.exterior.push_back({c.x, c.y});
    for (const LineString& hole : p.interiors) {
      g.holes.emplace_back();
      for (const Coord& c : hole.coords) g.holes.back().push_back({c.x, c.y});
    }
    region.push_back(std::move(g));
  }
  ql_base::geos::Shape corner;
  corner.points.push_back({40.8696818703219, -9.741655383320076});
  // A single-point shape tests whether the point is inside the region. The outer ASSERT covers a
  // failed GEOS call, and the EXPECT covers the answer itself.
  auto inside = ql_base::geos::intersects(corner, region);
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside);
}

}  // namespace ground_union_test
