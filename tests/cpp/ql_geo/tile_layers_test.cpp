// Vegetation seats, the vegetation and ground-material assignment to tiles and the layer-name
// checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/ground_materials/ground_layers.hpp"
#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/ground/ground.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"
#include "ql_geo/tiling/vegetation_geometry/vegetation_geometry.hpp"

namespace tile_layers_test {

namespace json = ql_base::json;
namespace vg = ql_geo::tiling::vegetation_geometry;
namespace veg = ql_geo::tiling::vegetation;
namespace ground = ql_geo::tiling::ground;
namespace gm = ql_geo::ground_materials;
using ql_geo::tiling::tiles::TileEntry;

// Parses a fixture. A failure is reported, and a default Value lets the test continue.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Maps feature_centroid's three outcomes to text: a refusal, "none" when the geometry has no seat
// but is not refused, or the seat. std::to_string prints six decimals, so the seat is parsed back
// and rendered plainly: 13.4 prints as 13.4 and 13 as 13.0.
std::string seat_text(std::string_view key, std::string_view geometry) {
  auto s = vg::feature_centroid(key, parse(geometry));
  if (!s) return "error: " + s.error().message();
  if (!*s) return "none";
  return json::to_plain(parse("[" + std::to_string((*s)->first) + "," + std::to_string((*s)->second) + "]"));
}

TEST(VegetationSeat, Table) {
  struct Case {
    const char* geometry;
    const char* expected;
  };
  // A Point uses its first two numbers and ignores z. A missing or non-string type with a numeric
  // pair is seated as given. Closed, unclosed and clockwise unit squares all give (0.5, 0.5).
  // Zero-area rings fall back to a vertex average, for example (1, 0) and (5, 5). A [true, false]
  // vertex is skipped, leaving the 0..2 square with centre (1, 1). A MultiPolygon skips empty
  // parts and is seated by its first square, not by the middle of both.
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[13.4,52.5,34.0]})", "[13.4,52.5]"},
      {R"({"type":"Point","coordinates":[13.4]})", "none"},
      {R"({"type":"Point","coordinates":["13.4","52.5"]})", "none"},
      {R"({"coordinates":[13.4,52.5]})", "[13.4,52.5]"},
      {R"({"type":5,"coordinates":[13,52]})", "[13.0,52.0]"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})", "[0.5,0.5]"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})", "[0.5,0.5]"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]})", "[0.5,0.5]"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[2,0]]]})", "[1.0,0.0]"},
      {R"({"type":"Polygon","coordinates":[[[5,5],[5,5]]]})", "[5.0,5.0]"},
      {R"({"type":"Polygon","coordinates":[[[0,0],[true,false],[2,0],[2,2],[0,2]]]})", "[1.0,1.0]"},
      {R"({"type":"Polygon","coordinates":[]})", "none"},
      {R"({"type":"LineString","coordinates":[]})", "none"},
      {R"({"type":"Polygon"})", "none"},
      {R"([1,2])", "none"},
      {R"({"type":"MultiPolygon","coordinates":[[],[[]],[[[0,0],[2,0],[2,2],[0,2],[0,0]]]]})", "[1.0,1.0]"},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[2,0],[2,2],[0,2]]],[[[10,10],[12,10],[12,12],[10,12]]]]})",
       "[1.0,1.0]"},
  };
  // Every case uses key "k", which only matters for refusals.
  for (const Case& c : cases) EXPECT_EQ(seat_text("k", c.geometry), c.expected) << c.geometry;
}

TEST(VegetationSeat, Refusals) {
  // Each refusal message is cause, then this shared tail, then a remedy chosen by the kind of
  // failure.
  const std::string tail = ", so it cannot be placed on a tile.";
  struct Case {
    const char* key;
    const char* geometry;
    std::string message;
  };
  // Keys are escaped inside the quotes, so a quote becomes \" and a newline becomes \n. Type names
  // are matched case-sensitively, so "polygon" is refused.
  const Case cases[] = {
      {"tree-7", R"({"type":"Polygon","coordinates":[[]]})",
       "Vegetation feature \"tree-7\" has a Polygon outer ring with no numeric [lon, lat] vertices" + tail +
           " Fix the ring's coordinates or drop the feature."},
      {"k", R"({"type":"Polygon","coordinates":[3]})",
       "Vegetation feature \"k\" has a Polygon outer ring with no numeric [lon, lat] vertices" + tail +
           " Fix the ring's coordinates or drop the feature."},
      {"k", R"({"type":"MultiPolygon","coordinates":[[],[[]]]})",
       "Vegetation feature \"k\" is a MultiPolygon whose parts carry no rings (2 empty part(s))" + tail +
           " Drop the feature, or supply at least one part with an outer ring."},
      {"k", R"({"type":"MultiPolygon","coordinates":[[[[null,null]]]]})",
       "Vegetation feature \"k\" is a MultiPolygon whose rings carry no numeric [lon, lat] vertices" + tail +
           " Fix the coordinates or drop the feature."},
      {"a\"b", R"({"type":"LineString","coordinates":[[1,2],[3,4]]})",
       "Vegetation feature \"a\\\"b\" has geometry type \"LineString\"" + tail +
           " Supported: Point (used as-is), Polygon and MultiPolygon (seated at the outer ring's centroid)."},
      {"k", R"({"type":"polygon","coordinates":[[[0,0]]]})",
       "Vegetation feature \"k\" has geometry type \"polygon\"" + tail +
           " Supported: Point (used as-is), Polygon and MultiPolygon (seated at the outer ring's centroid)."},
      {"k\n", R"({"coordinates":["13.4","52.5"]})",
       "Vegetation feature \"k\\n\" has no 'type' field and coordinates that are not a [lon, lat] pair" + tail +
           " Supported: Point (used as-is), Polygon and MultiPolygon (seated at the outer ring's centroid)."},
  };
  // A refusal must match the whole message, not just a prefix.
  for (const Case& c : cases) EXPECT_EQ(seat_text(c.key, c.geometry), "error: " + c.message) << c.geometry;
}

TEST(VegetationSeat, TinyAreaIsDividedWithoutTolerance) {
  // S is 2e-200, not zero: the area formula applies however small the ring.
  auto r = vg::ring_centroid(parse("[[0,0],[1e-100,0],[0,2e-100]]").as_array());
  // Twice the signed area here is 1e-100 · 2e-100 = 2e-200, which is still a normal double, so the
  // ordinary centroid formula applies.
  ASSERT_TRUE(r.has_value());
  // For a triangle the centroid is the vertex mean: (0 + 1e-100 + 0) / 3 for x and (0 + 0 +
  // 2e-100) / 3 for y.
  EXPECT_DOUBLE_EQ(r->first, 1e-100 / 3);
  EXPECT_DOUBLE_EQ(r->second, 2e-100 / 3);
}

constexpr double kK = 0.017453292519943295;
constexpr double kR = 6371000.0;

// (lon, lat) of a site-frame point about (13, 52), found so that it projects back exactly or
// within a few ulps (the tests below keep away from edges except where they aim at one).
std::pair<double, double> degrees(double x, double y) {
  // Inverts an equirectangular mapping about (13, 52). Only x is divided by the cosine of latitude
  // 52, so one metre east is a larger longitude step than one metre north.
  const double c = std::cos(52.0 * kK);
  return {13.0 + x / (kR * c) / kK, 52.0 + y / kR / kK};
}

const ql_geo::tiling::config::TilingConfig kOther = ql_geo::tiling::config::kOtherPreset;
// The triangle's smallest longitude and latitude are 13.0 and 52.0, the same point that degrees()
// measures from.
const json::Value kPolygon = json::parse(R"({"type":"Polygon","coordinates":[[[13.5,52.5],[13.0,52.9],[13.2,52.0]]]})").value();

// Keys are f0, f1, … in input order, each a Point at the site-frame position given.
json::Object point_features(const std::vector<std::pair<double, double>>& xy) {
  json::Object o;
  for (std::size_t i = 0; i < xy.size(); ++i) {
    auto [lon, lat] = degrees(xy[i].first, xy[i].second);
    o.push_back({"f" + std::to_string(i),
                 parse(R"({"geometry":{"type":"Point","coordinates":[)" + json::to_plain(json::Value(lon)) + "," +
                       json::to_plain(json::Value(lat)) + "]}}")});
  }
  return o;
}

std::string assigned(const json::Object& features, const std::vector<TileEntry>& tiles) {
  // A refusal fails the expectation here, and the dereference below assumes success.
  auto r = veg::assign_vegetation_refs(features, tiles, kPolygon, kOther);
  EXPECT_TRUE(r.has_value());
  std::string s;
  // Writes "tile:key,key, " per tile, in the order the result lists them.
  for (const auto& t : *r) {
    s += t.tile_id + ":";
    for (const auto* m : t.features) s += m->key + ",";
    s += " ";
  }
  return s;
}

TEST(VegetationAssign, StrictContainmentOnTheContextBoxes) {
  const std::vector<TileEntry> tiles{{0, 1, "b"}, {0, 0, "a"}, {1, 0, "c"}};
  // Boxes: (0, 0) from -128 to 640, (0, 1) from 384 to 1152.
  const json::Object f = point_features({{500, 100}, {100, 100}, {700, 100}, {100, 700}});
  // f0 (x 500) lies in both overlapping boxes, f1 only in a, f2 only in b, and f3 (y 700) only in
  // row 1's tile c. Results come out a, b, c although the input lists b first.
  EXPECT_EQ(assigned(f, tiles), "a:f0,f1, b:f0,f2, c:f3, ");
  // A repeated (row, col): only the later entry receives; a repeated id keeps one entry.
  EXPECT_EQ(assigned(f, {{0, 0, "x"}, {0, 0, "y"}, {0, 1, "x"}}), "x:f0,f2, y:f0,f1, ");
  // No tiles give an empty result, not an error.
  EXPECT_EQ(assigned(f, {}), "");
  // No usable polygon corner: every tile empty, and nothing is seated (so nothing is refused).
  json::Object bad{{"bad", parse(R"({"geometry":{"type":"LineString","coordinates":[[1,2]]}})")}};
  auto r = veg::assign_vegetation_refs(bad, tiles, parse(R"({"type":"Feature","geometry":{}})"), kOther);
  ASSERT_TRUE(r.has_value());
  // The malformed project polygon still yields one empty entry per tile.
  EXPECT_EQ(r->size(), 3u);
  // With a usable polygon, the LineString feature is seated and refused, even when there are no
  // tiles to place it on.
  EXPECT_FALSE(veg::assign_vegetation_refs(bad, {}, kPolygon, kOther).has_value()) << "refused even without tiles";
}

// Squares edge to edge from x = 0: tile col 0 spans 0..256 and col 1 256..512, so a seat at the
// polygon's own longitude projects to exactly x = 0, the west edge of col 0.
const ql_geo::tiling::config::TilingConfig kEdgeToEdge{256.0, 256, 256.0, 256.0, 256, 1.0};
// Its southwest corner (13.0, 52.0) is the frame origin.
const json::Value kCornerPolygon = json::parse(R"({"coordinates":[[[13.0,52.0],[13.1,52.0],[13.0,52.1]]]})").value();

TEST(VegetationAssign, SeatOnAnEdgeIsOutside) {
  const json::Object f{{"edge", parse(R"({"geometry":{"type":"Point","coordinates":[13.0,52.001]}})")},
                       {"inside", parse(R"({"geometry":{"type":"Point","coordinates":[13.0001,52.001]}})")}};
  // "edge" maps to x = 0 exactly, on the west edge, so strict containment excludes it. "inside"
  // sits slightly east at 13.0001.
  auto r = veg::assign_vegetation_refs(f, std::vector<TileEntry>{{0, 0, "a"}}, kCornerPolygon, kEdgeToEdge);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ((*r)[0].features.size(), 1u);
  EXPECT_EQ((*r)[0].features[0]->key, "inside");
}

TEST(VegetationDedup, Keys) {
  struct Case {
    const char* feature;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"({"id":5})", "5"},
      {R"({"id":"5"})", "5"},
      {R"({"id":true})", "True"},
      {R"({"id":false})", "False"},
      {R"({"id":[1,{"a":2.5}]})", R"([1,{"a":2.5}])"},
      {R"({"id":null,"properties":{"osmid":0,"@id":"node/1"}})", "node/1"},
      {R"({"properties":{"osmid":17,"@id":"node/1"}})", "17"},
      {R"({"properties":{"osmid":"","@id":null}})", std::nullopt},
      {R"({"geometry":{"type":"Point","coordinates":[13.4049541,52.52000049]}})", "13.404954,52.52"},
      {R"({"geometry":{"type":"Point","coordinates":[-0.0000001,2.5000005]}})", "-0,2.500001"},
      {R"({"geometry":{"type":"LineString","coordinates":[[1,2]]}})", std::nullopt},
      {R"({"properties":[]})", std::nullopt},
  };
  // A present, non-null id wins and is rendered: numbers and strings as text, booleans as
  // True/False, arrays and objects as compact JSON. Otherwise osmid is used, but 0 and "" are
  // passed over for @id. Otherwise a Point's coordinates, rounded to six decimals without trailing
  // zeros, are used, so -0.0000001 becomes "-0". Anything else has no key.
  for (const Case& c : cases) EXPECT_EQ(veg::feature_key(parse(c.feature)), c.key) << c.feature;
  // Null and empty collections and the non-object 7 add nothing. The first feature per key wins:
  // id 5 and "5" share key "5", so n:1 stays, and two points that round to the same six decimals
  // keep the first one seen.
  auto merged = veg::dedup_vegetation_features(
      parse(R"([null,{"features":[]},{},{"features":[{"id":5,"n":1},7,{"id":"5","n":2},{"geometry":{"type":"Point","coordinates":[13.4049539,52.5200001]}}]},)"
            R"({"features":[{"geometry":{"type":"Point","coordinates":[13.4049541,52.52000049]}}]}])")
          .as_array());
  EXPECT_EQ(json::to_plain(json::Value(merged)),
            R"({"5":{"id":5,"n":1},"13.404954,52.52":{"geometry":{"type":"Point","coordinates":[13.4049539,52.5200001]}}})");
}

// Renders each tile as id=layers, in the order the result lists the tiles.
std::string ground_text(std::string_view layers, const std::vector<TileEntry>& tiles) {
  auto doc = parse(layers);
  auto r = ground::assign_ground_materials_to_tiles(doc.as_object(), tiles, kPolygon, kOther);
  std::string s;
  for (auto& t : r) s += t.tile_id + "=" + json::to_plain(json::Value(std::move(t.layers))) + " ";
  return s;
}

// Builds a closed five-point rectangle ring in degrees from two site-frame corners.
std::string ring(double x0, double y0, double x1, double y1) {
  auto [a, b] = degrees(x0, y0);
  auto [c, d] = degrees(x1, y1);
  auto p = [](double lon, double lat) { return "[" + json::to_plain(json::Value(lon)) + "," + json::to_plain(json::Value(lat)) + "]"; };
  return "[[" + p(a, b) + "," + p(c, b) + "," + p(c, d) + "," + p(a, d) + "," + p(a, b) + "]]";
}

TEST(GroundAssign, OverlapLabelsAndOrders) {
  const std::vector<TileEntry> tiles{{0, 1, "b"}, {0, 0, "a"}};
  // The grass geometry reuses ring() minus its outer brackets as a LineString's point list. The
  // GeometryCollection, null and empty-ring polygons are not assignable, and "skip" holds a
  // non-array features value.
  const std::string doc = R"({"soil":{"type":"FeatureCollection","bbox":[0],"features":[)"
                          R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":)" +
                          ring(100, 100, 200, 200) +
                          R"(},"properties":{"material":"x","k":1}},)"
                          R"({"geometry":{"type":"GeometryCollection","coordinates":[]}},)"
                          R"({"geometry":null},)"
                          R"({"geometry":{"type":"Polygon","coordinates":[[],[[1]]]}},)"
                          R"({"properties":null,"geometry":{"type":"Polygon","coordinates":)" +
                          ring(500, 100, 600, 200) +
                          R"(}}]},"grass":{"features":[{"geometry":{"type":"LineString","coordinates":)" +
                          ring(700, 100, 800, 200).substr(1, ring(700, 100, 800, 200).size() - 2) +
                          R"(},"id":3}]},"skip":{"features":{}}})";
  // The soil box 100..200 lies only in a, 500..600 lies in both a and b, and grass 700..800 lies
  // only in b.
  const std::string out = ground_text(doc, tiles);
  // The first soil feature only in a; the second in both, its null properties replaced in place;
  // the grass feature only in b, its properties appended last.
  EXPECT_NE(out.find(R"(a={"soil":{"type":"FeatureCollection","features":[{"type":"Feature","geometry":)"), std::string::npos) << out;
  // The layer name overwrites material "x" in place, and "k" keeps its position.
  EXPECT_NE(out.find(R"("properties":{"material":"soil","k":1}})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"properties":{"material":"soil"},"geometry")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":3,"properties":{"material":"grass"}})"), std::string::npos) << out;
  // Geometry that cannot be placed is dropped, not passed through.
  EXPECT_EQ(out.find("GeometryCollection"), std::string::npos);
  EXPECT_EQ(out.rfind("a=", 0), 0u) << "tile ids in byte order";
  const auto b_at = out.find(" b={");
  ASSERT_NE(b_at, std::string::npos);
  // Offset 4 means "soil" is b's first key, ahead of grass, so layers keep document order.
  EXPECT_EQ(out.substr(b_at).find("\"soil\""), 4u) << out.substr(b_at);
  // With no layers, each tile still appears with an empty object.
  EXPECT_EQ(ground_text(R"({})", tiles), "a={} b={} ");
}

TEST(GroundAssign, TouchingBoxesDoNotOverlap) {
  // The first line ends exactly on tile (0, 0)'s west edge (x = 0); the second crosses it.
  auto doc = parse(R"({"water":{"features":[{"id":1,"geometry":{"type":"LineString","coordinates":[[12.99,52.001],[13.0,52.002]]}},)"
                   R"({"id":2,"geometry":{"type":"LineString","coordinates":[[12.99,52.001],[13.00001,52.002]]}}]}})");
  auto r = ground::assign_ground_materials_to_tiles(doc.as_object(), std::vector<TileEntry>{{0, 0, "a"}}, kCornerPolygon,
                                                    kEdgeToEdge);
  ASSERT_EQ(r.size(), 1u);
  const std::string out = json::to_plain(json::Value(std::move(r[0].layers)));
  EXPECT_EQ(out.find("\"id\":1"), std::string::npos) << out;
  EXPECT_NE(out.find("\"id\":2"), std::string::npos) << out;
}

TEST(GroundKeys, RegistryUuidShape) {
  auto doc = parse(R"({"0123ABCD-0123-0123-0123-0123456789AB":1," 0123abcd-0123-0123-0123-0123456789ab":2,)"
                   R"("0123abcd-0123-0123-0123-0123456789ag":3,"water":4,"0123abcd-0123-0123-0123-0123456789ab":5})");
  // Only the 8-4-4-4-12 hex shape matches, in either case. A leading space or a 'g' disqualifies a
  // key, and matches are returned in document order.
  EXPECT_EQ(ground::validate_ground_material_keys(doc.as_object()),
            (std::vector<std::string>{"0123ABCD-0123-0123-0123-0123456789AB", "0123abcd-0123-0123-0123-0123456789ab"}));
}

TEST(GroundLayers, Texts) {
  // The accepted names are listed in byte order in every unknown-name message.
  const std::string names = "asphalt, concrete, soil, vegetation, water";
  struct Case {
    std::string doc;
    std::optional<std::string> message;
  };
  // Trimming covers non-ASCII whitespace, as the third case passes. Exact duplicate keys pass,
  // while keys that differ only in case and spacing are refused as the same material. Parse errors
  // give line and column.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({" WATER ":{}, "Soil":[]})", std::nullopt},
      {"{\"\xc2\xa0water\xe3\x80\x80\":1}", std::nullopt},
      {R"({"water":1,"water":2})", std::nullopt},
      {R"({"a":})", "ground_materials is not valid JSON: expected value at line 1 column 6"},
      {R"({"grass":1} x)", "ground_materials is not valid JSON: trailing characters at line 1 column 13"},
      {"[1]", "ground_materials must be a JSON object of {material_name: FeatureCollection}"},
      {R"({"water":1,"   ":2})", "ground_materials contains an empty layer name"},
      {R"({"water":1," WATER ":2})", "ground_materials layers `water` and ` WATER ` are the same material `water`"},
      {R"({"0123ABCD-0123-0123-0123-0123456789AB":1})",
       "ground_materials keys must be material names, not registry UUIDs. Key `0123ABCD-0123-0123-0123-0123456789AB` "
       "looks like a registry id. Re-key each layer by its `features[].properties.material` value (" +
           names + "), and join the features that resolve to the same name."},
      {"{\"\xe2\x80\x8bwater\":1}",
       "ground_materials layer `\xe2\x80\x8bwater` is not a material the simulation knows. Accepted names are: " + names +
           ". An unknown name reaches the model as an unknown material and produces a wrong thermal result."},
      {"{\"\xe2\x84\xaa\":1}",  // KELVIN SIGN stays itself: no material and no UUID
       "ground_materials layer `\xe2\x84\xaa` is not a material the simulation knows. Accepted names are: " + names +
           ". An unknown name reaches the model as an unknown material and produces a wrong thermal result."},
  };
  // A null message means the text must validate; otherwise the full message must match.
  for (const Case& c : cases) {
    auto r = gm::validate_ground_layers(c.doc);
    if (!c.message) {
      // The streamed error() is only evaluated when the expectation fails, which is when r holds
      // an error.
      EXPECT_TRUE(r.has_value()) << c.doc << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error().message(), *c.message);
    }
  }
  // Trims leading and trailing whitespace, including non-ASCII spaces, then lower-cases ASCII
  // letters.
  EXPECT_EQ(gm::normalize_layer_name("\t\xe2\x80\xa8 AsPhalt\xe1\x9a\x80"), "asphalt");
  EXPECT_EQ(gm::normalize_layer_name("\xc3\x89x"), "\xc3\x89x") << "non-ASCII letters are not lower-cased";
}

}  // namespace tile_layers_test
