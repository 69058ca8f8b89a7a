/*
 * Checks ground_clip's cropping of one layer to a 10 by 10 square. A geometry lying wholly inside
 * is kept as written, a polygon or multipolygon crossing the edge is cut, and anything outside or
 * unreadable is dropped. Each kept feature is rebuilt with its index as id, the layer's property
 * keys and its geometry. The helpers value_to_polygon, geometry_within_bbox and polygon_rings are
 * tested directly at the end.
 */
#include "ql_simprep/ground_clip/ground_clip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ql_simprep/ground_test_support.hpp"

namespace {

using namespace ground_test;
namespace gc = ql_simprep::ground_clip;

// Covers 0 to 10 on both axes; the border itself counts as inside.
const gc::Square kSquare{0.0, 0.0, 10.0, 10.0};

std::string layer_of(const std::string& features) {
  return R"({"type":"FeatureCollection","features":[)" + features + "]}";
}

std::string feature(const std::string& geometry, const std::string& extra = "") {
  return R"({"type":"Feature",)" + extra + R"("geometry":)" + geometry + "}";
}

std::vector<Value> crop(const std::string& features) {
  auto out = gc::crop_layer("soil", parse(layer_of(features)), kSquare);
  // A failed crop fails the test but returns an empty list so the caller can go on.
  EXPECT_TRUE(out);
  return out ? std::move(*out) : std::vector<Value>{};
}

const Value& geometry_of(const Value& f) { return *f.find("geometry"); }

TEST(LayerCrop, GeometryInsideTheSquarePassesUnchangedWhateverItsType) {
  // Coordinates that are empty or not arrays hold no position outside the square, so they pass as
  // inside too.
  const std::string inside[] = {
      R"({"type":"Polygon","bbox":[1,1,2,2],"coordinates":[[[1,1,7.5],[2,1,7.5],[2,2,7.5],[1,1,7.5]]]})",
      R"({"type":"Point","coordinates":[5,5]})",
      R"({"type":"LineString","coordinates":[[1,1],[9,9]]})",
      R"({"type":"Polygon","coordinates":[]})",
      R"({"type":"Polygon","coordinates":"none"})",
      R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,0]]]})",  // on the edge counts as inside
  };
  for (const auto& g : inside) {
    // The input id and extra member are discarded. The output carries the feature's index as id,
    // an empty properties object, and the geometry verbatim with its bbox and z.
    auto out = crop(feature(g, R"("id":"x","extra":1,)"));
    ASSERT_EQ(out.size(), 1u) << g;
    EXPECT_EQ(plain(out[0]), R"({"id":"0","type":"Feature","properties":{},"geometry":)" + plain(parse(g)) + "}");
  }
}

TEST(LayerCrop, GeometryThatCannotBeCutIsDropped) {
  const std::string dropped[] = {
      R"({"type":"Point","coordinates":[15,5]})",
      R"({"type":"LineString","coordinates":[[1,1],[19,9]]})",
      R"({"type":"Polygon","coordinates":[[[20,20],[30,20],[30,30],[20,20]]]})",  // wholly outside
      R"({"type":"Polygon","coordinates":[[[5,5],[15,5],["x",9],[5,5]]]})",
      R"({"type":"MultiPolygon","coordinates":[[[[5,5],[15,5],[15,9],[5,5]]],[[[1]]]]})",
      R"({"type":"MultiPolygon","coordinates":[[[[5,5],[15,5],[15,9],[5,5]]],{}]})",
      R"({"type":7,"coordinates":[[[5,5],[15,5],[15,9],[5,5]]]})",
      R"({"coordinates":[[[5,5],[15,5],[15,9],[5,5]]]})",
      R"({"type":"Polygon"})",
      R"(null)",
      R"([1,2])",
  };
  // Points and lines outside are dropped rather than cut. So are crossing polygons with a
  // malformed position or member, and geometries lacking a usable type or coordinates.
  for (const auto& g : dropped) EXPECT_TRUE(crop(feature(g)).empty()) << g;
}

TEST(LayerCrop, PolygonAcrossTheEastEdgeIsCutToTheSquare) {
  auto out = crop(feature(R"({"type":"Polygon","coordinates":[[[8,2],[14,2],[14,5],[8,5],[8,2]]]})"));
  ASSERT_EQ(out.size(), 1u);
  const Value& g = geometry_of(out[0]);
  EXPECT_EQ(g.find("type")->as_string(), "Polygon");
  // Cut rings come out as two-element positions with no z.
  for (const Value& p : g.find("coordinates")->as_array()[0].as_array()) {
    EXPECT_LE(p.as_array()[0].to_double(), 10.0);
    EXPECT_EQ(p.as_array().size(), 2u);
  }
  // The inside part is x 8..10 by y 2..5, so 2 × 3 = 6.
  EXPECT_NEAR(geometry_area(g), 6.0, 1e-12);
}

TEST(LayerCrop, MultiPolygonPartsFollowWhatStaysInside) {
  // Both members cross the edge and stay apart: two parts.
  auto two = crop(feature(
      R"({"type":"MultiPolygon","coordinates":[[[[-2,1],[2,1],[2,3],[-2,3],[-2,1]]],[[[8,6],[12,6],[12,8],[8,8],[8,6]]]]})"));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(geometry_of(two[0]).find("type")->as_string(), "MultiPolygon");
  // Each member keeps x 0..2 or 8..10 over a height of 2, so 4 + 4 = 8.
  EXPECT_NEAR(geometry_area(geometry_of(two[0])), 8.0, 1e-12);
  // One member wholly outside: a Polygon.
  auto one = crop(feature(
      R"({"type":"MultiPolygon","coordinates":[[[[-2,1],[2,1],[2,3],[-2,3],[-2,1]]],[[[18,6],[22,6],[22,8],[18,8],[18,6]]]]})"));
  ASSERT_EQ(one.size(), 1u);
  // A MultiPolygon left with one part is written as a Polygon.
  EXPECT_EQ(geometry_of(one[0]).find("type")->as_string(), "Polygon");
  EXPECT_NEAR(geometry_area(geometry_of(one[0])), 4.0, 1e-12);
}

TEST(LayerCrop, OverlappingMembersLoseTheirCommonPartOnlyWhenCut) {
  // Members 4x4 at x 7..11 and 4x4 at x 9..13, y 1..5: inside parts 3x4 and 1x4 overlapping 1x4.
  auto crossing = crop(feature(
      R"({"type":"MultiPolygon","coordinates":[[[[7,1],[11,1],[11,5],[7,5],[7,1]]],[[[9,1],[13,1],[13,5],[9,5],[9,1]]]]})"));
  ASSERT_EQ(crossing.size(), 1u);
  // 12 + 4 - 2 × 4 = 8: the overlap is taken out of both parts rather than counted once.
  EXPECT_NEAR(geometry_area(geometry_of(crossing[0])), 12.0 - 4.0, 1e-12);
  // The same members wholly inside are kept as written.
  const std::string inside =
      R"({"type":"MultiPolygon","coordinates":[[[[1,1],[5,1],[5,5],[1,5],[1,1]]],[[[3,1],[7,1],[7,5],[3,5],[3,1]]]]})";
  auto kept = crop(feature(inside));
  ASSERT_EQ(kept.size(), 1u);
  // Geometry that needs no cut is not reprocessed, so its overlap survives as written.
  EXPECT_EQ(plain(geometry_of(kept[0])), plain(parse(inside)));
}

TEST(LayerCrop, PropertiesAreTheLayersKeyUnionInFirstAppearanceOrder) {
  const std::string g = R"({"type":"Point","coordinates":[1,1]})";
  auto out = crop(feature(g, R"("properties":{"alpha":1},)") + "," + feature(g) + "," +
                  feature(g, R"("properties":{"beta":2,"alpha":3},)") + "," + feature(g, R"("properties":[1],)"));
  ASSERT_EQ(out.size(), 4u);
  // Keys follow first appearance, alpha then beta. A key a feature lacks is null, and a properties
  // value that is not an object gives all nulls.
  EXPECT_EQ(plain(*out[0].find("properties")), R"({"alpha":1,"beta":null})");
  EXPECT_EQ(plain(*out[1].find("properties")), R"({"alpha":null,"beta":null})");
  EXPECT_EQ(plain(*out[2].find("properties")), R"({"alpha":3,"beta":2})");
  EXPECT_EQ(plain(*out[3].find("properties")), R"({"alpha":null,"beta":null})");
}

TEST(LayerCrop, AFeatureWithoutGeometryFailsTheLayerANullGeometryIsDropped) {
  const std::string g = feature(R"({"type":"Point","coordinates":[1,1]})");
  auto failed = gc::crop_layer("soil", parse(layer_of(g + "," + g + R"(,{"type":"Feature"},)" + g)), kSquare);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().layer, "soil");
  // Indices count from 0 over the raw feature list, and the layer name is carried apart from the
  // message.
  EXPECT_EQ(failed.error().message, "feature 2 has no geometry");
  auto not_object = gc::crop_layer("water", parse(layer_of(g + ",5")), kSquare);
  ASSERT_FALSE(not_object);
  // A feature that is not an object is reported the same way as one missing its geometry key.
  EXPECT_EQ(not_object.error().message, "feature 1 has no geometry");

  auto out = crop(g + "," + g + R"(,{"type":"Feature","geometry":null},)" + g);
  ASSERT_EQ(out.size(), 3u);
  // A null geometry is dropped without error, and the rest keep their original index as id, so the
  // fourth feature is 3.
  EXPECT_EQ(out[2].find("id")->as_string(), "3");
}

TEST(LayerCrop, ValuesThatAreNoFeatureCollectionCropToNothing) {
  for (const char* v : {"null", "{}", R"({"features":{}})", "[]", "3"}) {
    // Anything without a features array crops to an empty list, not an error.
    auto out = gc::crop_layer("x", parse(v), kSquare);
    ASSERT_TRUE(out) << v;
    EXPECT_TRUE(out->empty()) << v;
  }
}

TEST(LayerCrop, ValueToPolygonReadsNumbersAndClosesRings) {
  auto p = gc::value_to_polygon(parse(R"([[[0,0,9],[1,0],[1.5,1]],[],[[2,2],[3,2],[3,3],[2,2]]])"));
  ASSERT_TRUE(p);
  // Only x and y are read, and an open ring is closed by repeating its first position.
  EXPECT_EQ(p->exterior, (ql_base::geos::Ring{{0, 0}, {1, 0}, {1.5, 1}, {0, 0}}));
  ASSERT_EQ(p->holes.size(), 2u);
  // An empty ring is kept as an empty hole.
  EXPECT_TRUE(p->holes[0].empty());
  EXPECT_EQ(p->holes[1].size(), 4u);
  // A polygon must be a non-empty array of rings, each an array of positions with two numbers. One
  // bad hole rejects the whole polygon.
  for (const char* bad : {"[]", "{}", "[[[0,0],[1]]]", "[[[0,0]],[[0,\"a\"]]]", "[[0,0]]", "[5]"})
    EXPECT_FALSE(gc::value_to_polygon(parse(bad))) << bad;
}

TEST(LayerCrop, InsideTestAndClampedRings) {
  struct Case {
    const char* coordinates;
    bool inside;
  };
  // Empty or null coordinates count as inside. A position needs two numbers, and 10.000001 lies
  // past the border. [[1,1],"x"] still counts as inside despite its string entry.
  const Case cases[] = {{"[]", true},       {"null", true},         {"[0,10]", true},      {"[10.000001,5]", false},
                        {"[5]", false},     {"[5,\"a\"]", false},   {"[[1,1],[2,2]]", true}, {"[[1,1],[2,-2]]", false},
                        {"[[[]]]", true},   {"[[1,1],\"x\"]", true}};
  for (const auto& c : cases) EXPECT_EQ(gc::geometry_within_bbox(parse(c.coordinates), kSquare), c.inside) << c.coordinates;

  gc::Polygon p{{{-1, 5}, {11, 5}, {5, 12}, {-1, 5}}, {{{2, -3}, {3, 3}, {2, -3}}}};
  // polygon_rings clamps each position into the square without cutting. (-1,5) becomes (0,5),
  // (11,5) becomes (10,5), (5,12) becomes (5,10), and the hole's (2,-3) becomes (2,0).
  auto rings = gc::polygon_rings(p, kSquare);
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(rings[0], (std::vector<std::array<double, 2>>{{0, 5}, {10, 5}, {5, 10}, {0, 5}}));
  EXPECT_EQ(rings[1], (std::vector<std::array<double, 2>>{{2, 0}, {3, 3}, {2, 0}}));
}

}  // namespace
