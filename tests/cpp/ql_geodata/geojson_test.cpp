/*
 * Tests the GeoJSON reader and writer. JSON text is parsed into Values with ql_base::json::parse
 * and passed to the reader's functions. For positions and lines these give either the coordinates
 * or an error string; for polygons and geometries they give the shapes or an empty optional. The
 * writer turns polygons back into Values, which are compared as text through to_plain. The last
 * test checks that reading, writing and reading again give equal polygons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geodata/geojson/reader.hpp"
#include "ql_geodata/geojson/writer.hpp"

namespace {

using namespace ql_geodata::geojson;
using ql_base::json::Value;

// A parse failure is recorded against the text and a default Value is returned, so the remaining
// cases still run on it.
Value parsed_json(std::string_view text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

LineString line(std::initializer_list<Coord> c) { return LineString{std::vector<Coord>(c)}; }

TEST(GeoJsonReader, Positions) {
  struct Case {
    std::string_view position;
    std::expected<Coord, std::string_view> want;
  };
  // A third coordinate is dropped and integers outside the 64-bit range are read as doubles. A
  // position that is an array without two numbers gives the not-finite error; only a non-array
  // gives the other error.
  const Case cases[] = {
      {"[16.37, 48.2, 180]", Coord{16.37, 48.2}},
      {"[1, -2]", Coord{1, -2}},
      {"[18446744073709551615, -9223372036854775808]", Coord{18446744073709551615.0, -9223372036854775808.0}},
      {"[16.37]", std::unexpected(POSITION_NOT_FINITE)},
      {"[]", std::unexpected(POSITION_NOT_FINITE)},
      {R"([16.37, "48.2"])", std::unexpected(POSITION_NOT_FINITE)},
      {R"(["16.37", 48.2])", std::unexpected(POSITION_NOT_FINITE)},
      {"[null, 1]", std::unexpected(POSITION_NOT_FINITE)},
      {"16.37", std::unexpected(POSITION_NOT_ARRAY)},
      {R"({"x":1,"y":2})", std::unexpected(POSITION_NOT_ARRAY)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_coordinate(parsed_json(c.position)), c.want) << c.position;
  // The constants' exact texts are pinned here, since the cases above compare only against the
  // constants.
  EXPECT_EQ(POSITION_NOT_FINITE, "position has no finite lon/lat pair");
  EXPECT_EQ(POSITION_NOT_ARRAY, "position is not an array");

  // Values built in memory can hold what a document cannot.
  ql_base::json::Array inf{Value(std::numeric_limits<double>::infinity()), Value(1.0)};
  EXPECT_EQ(parse_coordinate(Value(inf)), std::unexpected(POSITION_NOT_FINITE));
}

TEST(GeoJsonReader, Lines) {
  struct Case {
    std::string_view coordinates;
    std::expected<LineString, std::string_view> want;
  };
  // Lines are kept exactly as given. Each position is checked before the count, so [[0]] reports
  // the bad position rather than the short line.
  const Case cases[] = {
      {"[[0,0],[0,0]]", line({{0, 0}, {0, 0}})},
      {"[[0,0],[1,1],[0,0]]", line({{0, 0}, {1, 1}, {0, 0}})},  // never closed or deduplicated
      {"[[0,0]]", std::unexpected(std::string_view("line has fewer than two positions"))},
      {"[]", std::unexpected(LINE_TOO_SHORT)},
      {"[[0,0],[1]]", std::unexpected(POSITION_NOT_FINITE)},
      {"[[0,0],5]", std::unexpected(POSITION_NOT_ARRAY)},
      {"[[0]]", std::unexpected(POSITION_NOT_FINITE)},  // a bad position wins over the length
      {R"({"coordinates":[]})", std::unexpected(std::string_view("line coordinates are not an array"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(parsed_json(c.coordinates)), c.want) << c.coordinates;

  auto lines = collect_lines(parsed_json("[[[0,0],[1,1]],[[2,2],[3,3]]]").as_array());
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 2u);
  // Elements are read in order and the first failure is returned: the one-position second line,
  // not the bare 7 after it.
  EXPECT_EQ(collect_lines(parsed_json("[[[0,0],[1,1]],[[2,2]],7]").as_array()), std::unexpected(LINE_TOO_SHORT));
  EXPECT_EQ(collect_lines(parsed_json("[]").as_array())->size(), 0u);
  // In the same way, [1] fails before the bare 2 is reached.
  EXPECT_EQ(collect_positions(parsed_json("[[0,0],[1],2]").as_array()), std::unexpected(POSITION_NOT_FINITE));
}

TEST(GeoJsonReader, Polygons) {
  struct Case {
    std::string_view geometry;
    std::optional<std::vector<Polygon>> want;
  };
  const Polygon closed{line({{0, 0}, {1, 0}, {1, 1}, {0, 0}}), {}};
  // Key order does not matter and the type name is case-sensitive. An open ring gets its first
  // position appended, with -0.0 and 0.0 counting as equal. An empty coordinates array, a missing
  // key or one bad polygon inside a MultiPolygon gives none, while an empty MultiPolygon gives an
  // empty list.
  const Case cases[] = {
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})", std::vector{closed}},
      // an open ring gets its first position appended
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]})", std::vector{closed}},
      // holes in order; no minimum ring size; an empty ring stays empty
      {R"({"coordinates":[[[0,0],[4,0],[4,4]],[[1,1],[2,1],[1,1]],[[3,3]],[]],"type":"Polygon"})",
       std::vector{Polygon{line({{0, 0}, {4, 0}, {4, 4}, {0, 0}}),
                           {line({{1, 1}, {2, 1}, {1, 1}}), line({{3, 3}}), line({})}}}},
      // -0.0 equals 0.0: the ring counts as closed
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[-0.0,0]]]})",
       std::vector{Polygon{line({{0, 0}, {1, 0}, {1, 1}, {-0.0, 0}}), {}}}},
      {R"({"type":"Polygon","coordinates":[]})", std::nullopt},
      {R"({"type":"Polygon","coordinates":[5]})", std::nullopt},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,"a"]]]})", std::nullopt},
      {R"({"type":"Polygon"})", std::nullopt},
      {R"({"coordinates":[[[0,0],[1,0],[1,1]]]})", std::nullopt},
      {R"({"type":"polygon","coordinates":[[[0,0],[1,0],[1,1]]]})", std::nullopt},
      {R"({"type":"LineString","coordinates":[[0,0],[1,0]]})", std::nullopt},
      {R"({"type":"MultiPolygon","coordinates":[]})", std::vector<Polygon>{}},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]]],[[[0,0],[1,0],[1,1],[0,0]]]]})",
       std::vector{closed, closed}},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]]],[]]})", std::nullopt},
      {R"({"type":"MultiPolygon","coordinates":{"a":1}})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_polygons(parsed_json(c.geometry)), c.want) << c.geometry;
}

TEST(GeoJsonReader, Geometries) {
  struct Case {
    std::string_view geometry;
    std::optional<Geometry> want;
  };
  const Polygon closed{line({{0, 0}, {1, 0}, {1, 1}, {0, 0}}), {}};
  // A Polygon comes back as a MultiPolygon of one. A collection holds nested geometries, and one
  // invalid member makes the whole collection none. Feature, FeatureCollection, a non-string type
  // and a lowercase name are not geometries, even when a coordinates key is present.
  const Case cases[] = {
      {R"({"type":"Point","coordinates":[1,2,3]})", Geometry{Point{{1, 2}}}},
      {R"({"type":"LineString","coordinates":[[1,2],[3,4]]})", Geometry{line({{1, 2}, {3, 4}})}},
      {R"({"type":"MultiPoint","coordinates":[]})", Geometry{MultiPoint{}}},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3,4]]})", Geometry{MultiPoint{{{1, 2}, {3, 4}}}}},
      {R"({"type":"MultiLineString","coordinates":[[[1,2],[3,4]]]})",
       Geometry{MultiLineString{{line({{1, 2}, {3, 4}})}}}},
      {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]})", Geometry{MultiPolygon{{closed}}}},
      {R"({"type":"MultiPolygon","coordinates":[]})", Geometry{MultiPolygon{}}},
      {R"({"type":"GeometryCollection","geometries":[]})", Geometry{GeometryCollection{}}},
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
          {"type":"GeometryCollection","geometries":[{"type":"MultiPoint","coordinates":[[5,6]]}]}]})",
       Geometry{GeometryCollection{{Geometry{Point{{1, 2}}},
                                   Geometry{GeometryCollection{{Geometry{MultiPoint{{{5, 6}}}}}}}}}}},
      // a valid Point and an invalid LineString: the whole collection is none
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
          {"type":"LineString","coordinates":[[1,2]]}]})",
       std::nullopt},
      {R"({"type":"GeometryCollection","coordinates":[1,2]})", std::nullopt},
      {R"({"type":"Point","coordinates":[1]})", std::nullopt},
      {R"({"type":"Point"})", std::nullopt},
      {R"({"type":"LineString","coordinates":[[1,2]]})", std::nullopt},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3]]})", std::nullopt},
      {R"({"type":"MultiPoint","coordinates":{}})", std::nullopt},
      {R"({"type":"MultiLineString","coordinates":[[[1,2]]]})", std::nullopt},
      {R"({"type":"MultiLineString","coordinates":5})", std::nullopt},
      {R"({"type":"point","coordinates":[1,2]})", std::nullopt},
      {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]},"coordinates":[1,2]})", std::nullopt},
      {R"({"type":"FeatureCollection","features":[],"coordinates":[]})", std::nullopt},
      {R"({"type":7,"coordinates":[1,2]})", std::nullopt},
      {R"({"coordinates":[1,2]})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_geometry(parsed_json(c.geometry)), c.want) << c.geometry;
}

TEST(GeoJsonWriter, GeometryValue) {
  const Polygon a{line({{0, 0}, {1.5, 0}, {1, 1e-7}, {0, 0}}), {line({{0.25, 0.25}, {0.5, 0.25}, {0.25, 0.25}})}};
  const Polygon b{line({{-180, -90}, {180, -90}, {180, 90}, {-180, -90}}), {}};
  struct Case {
    std::vector<Polygon> polygons;
    std::string_view text;
  };
  // One polygon is written as type Polygon, and any other count, zero included, as MultiPolygon.
  // Whole numbers keep a .0, and 1e-7 is written in exponent form.
  const Case cases[] = {
      {{a},
       R"({"type":"Polygon","coordinates":[[[0.0,0.0],[1.5,0.0],[1.0,1e-7],[0.0,0.0]],[[0.25,0.25],[0.5,0.25],[0.25,0.25]]]})"},
      {{a, b},
       R"({"type":"MultiPolygon","coordinates":[[[[0.0,0.0],[1.5,0.0],[1.0,1e-7],[0.0,0.0]],[[0.25,0.25],[0.5,0.25],[0.25,0.25]]],)"
       R"([[[-180.0,-90.0],[180.0,-90.0],[180.0,90.0],[-180.0,-90.0]]]]})"},
      {{}, R"({"type":"MultiPolygon","coordinates":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql_base::json::to_plain(geometry_value(c.polygons)), c.text);

  // rings are written exactly as held, values unchanged
  const Polygon open{line({{0.1, 0.2}, {0.30000000000000004, 1}}), {}};
  // polygon_rings writes the ring with its two positions and does not close it. The value
  // 0.30000000000000004 comes back as the same double.
  Value v = polygon_rings(open);
  ASSERT_EQ(v.as_array().size(), 1u);
  EXPECT_EQ(v.as_array()[0].as_array()[1].as_array()[0].as_f64(), 0.30000000000000004);
  EXPECT_EQ(v.as_array()[0].as_array().size(), 2u);
}

TEST(GeoJsonRoundTrip, ReadWriteRead) {
  // The first read closes the open rings, so writing and reading again must give equal polygons,
  // both from the Value and from its text; the text round trip keeps 10.123456789012345 exactly.
  Value g = parsed_json(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[3,0],[3,3]],[[1,1],[2,1],[2,2]]],
                     [[[10.123456789012345,-5],[11,-5],[11,-4],[10.123456789012345,-5]]]]})");
  auto polygons = parse_polygons(g);
  ASSERT_TRUE(polygons.has_value());
  Value written = geometry_value(*polygons);
  EXPECT_EQ(parse_polygons(written), polygons);
  EXPECT_EQ(parse_polygons(parsed_json(ql_base::json::to_plain(written))), polygons);
}

}  // namespace
