/*
 * Tests for tile list parsing, feature and geometry envelopes, and whole-document parsing in the
 * tiles module. parse_tiles must either return every tile in input order or refuse with exactly
 * one message. That message names the offending tile by index until it has a usable id, then by
 * id. The envelope tests cover the bbox member, the fall back to geometry, and which coordinates
 * count toward the rectangle. parse_document puts the argument name in front of the parser's own
 * error text.
 */
#include <gtest/gtest.h>

#include "ql_base/json/reader.hpp"
#include "ql_geodata/tiles/tiles.hpp"

namespace {

using ql_base::json::Value;
using ql_geodata::tiles::Rect;
using ql_geodata::tiles::Tile;

Value json_value(std::string_view text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

TEST(ParseTiles, Refused) {
  struct Case {
    std::string_view tiles;
    std::string_view message;
  };
  // The operation name passed to parse_tiles shows up only in the empty-list message. The array
  // message and the id messages give the index, as in tiles[1]. Messages about bbox, chunk or a
  // repeated id give the tile's id instead. A bad bbox is echoed back as compact JSON, and a
  // missing bbox is shown as null. The duplicate check runs only after a tile's own fields pass.
  const Case cases[] = {
      {"{}", "`tiles` must be a JSON array of {\"id\", \"bbox\", \"chunk\"?} objects"},
      {R"("a")", "`tiles` must be a JSON array of {\"id\", \"bbox\", \"chunk\"?} objects"},
      {"[]", "`tiles` is empty: ground_materials_compose_tiles needs at least one rectangle"},
      {"[5]", "tiles[0]: `id` must be a non-empty string"},
      {R"([{"id":"a","bbox":[0,0,1,1]},{"bbox":[0,0,1,1]}])", "tiles[1]: `id` must be a non-empty string"},
      {R"([{"id":7,"bbox":[0,0,1,1]}])", "tiles[0]: `id` must be a non-empty string"},
      {R"([{"id":"","bbox":[0,0,1,1]}])", "tiles[0]: `id` must be a non-empty string"},
      {R"([{"id":"a","bbox":[1,0,0,1]}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got [1,0,0,1]"},
      {R"([{"id":"a"}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got null"},
      {R"([{"id":"a","bbox":null}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got null"},
      {R"([{"id":"a","bbox":[0, 1.5, 2, 1]}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got [0,1.5,2,1]"},
      {R"([{"id":"a","bbox":[0,0,1]}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got [0,0,1]"},
      {R"([{"id":"a","bbox":[0,0,1,1,2]}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got [0,0,1,1,2]"},
      {R"([{"id":"a","bbox":[0,"0",1,1]}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got [0,\"0\",1,1]"},
      {R"([{"id":"a","bbox":{"w":0}}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got {\"w\":0}"},
      {R"([{"id":"a","bbox":[0,0,1,1],"chunk":""}])", "tile a: `chunk` must be a non-empty string when it is present"},
      {R"([{"id":"a","bbox":[0,0,1,1],"chunk":3}])", "tile a: `chunk` must be a non-empty string when it is present"},
      {R"([{"id":"a","bbox":[0,0,1,1],"chunk":false}])", "tile a: `chunk` must be a non-empty string when it is present"},
      {R"([{"id":"a","bbox":[0,0,1,1],"chunk":["c"]}])", "tile a: `chunk` must be a non-empty string when it is present"},
      {R"([{"id":"a","bbox":[0,0,1,1]},{"id":"a","bbox":[1,1,2,2]}])", "tile a: duplicate tile id"},
      // a tile that is both a repeat and malformed reports the malformation
      {R"([{"id":"a","bbox":[0,0,1,1]},{"id":"a","bbox":[2,0,1,1]}])",
       "tile a: `bbox` must be four finite numbers [min_lon, min_lat, max_lon, max_lat] with min <= max, got [2,0,1,1]"},
      {R"([{"id":"a","bbox":[0,0,1,1]},{"id":"a","bbox":[0,0,1,1],"chunk":""}])",
       "tile a: `chunk` must be a non-empty string when it is present"},
      // the first refusal in array order wins
      {R"([{"id":"b","bbox":[0,0,1,1],"chunk":1},{"id":""}])",
       "tile b: `chunk` must be a non-empty string when it is present"},
  };
  for (const auto& c : cases) {
    // Every case must be refused; the message is compared only after that.
    auto got = ql_geodata::tiles::parse_tiles(json_value(c.tiles), "ground_materials_compose_tiles");
    ASSERT_FALSE(got.has_value()) << c.tiles;
    EXPECT_EQ(got.error().message(), c.message) << c.tiles;
  }
}

TEST(ParseTiles, Accepted) {
  struct Case {
    std::string_view tiles;
    std::vector<Tile> want;
  };
  // A chunk of null counts as no chunk. Unknown members such as "extra" are ignored, and a
  // zero-size bbox where min equals max is accepted.
  auto tile = [](std::string id, std::optional<std::string> chunk, Rect r) { return Tile{id, chunk, r}; };
  const Case cases[] = {
      {R"([{"id":"a","bbox":[0,0,1,1]}])", {tile("a", std::nullopt, {0, 0, 1, 1})}},
      {R"([{"id":"a","bbox":[0,0,1,1],"chunk":null}])", {tile("a", std::nullopt, {0, 0, 1, 1})}},
      {R"([{"id":"a","bbox":[0,0,0,0],"chunk":"c1","extra":{}}])", {tile("a", "c1", {0, 0, 0, 0})}},
      // case-sensitive ids; no range check against +-180 / +-90; negative and fractional values
      {R"([{"id":"a","bbox":[-200.5,-95,-1e-9,400]},{"id":"A","bbox":[1,2,3,4],"chunk":"c"}])",
       {tile("a", std::nullopt, {-200.5, -95, -1e-9, 400}), tile("A", "c", {1, 2, 3, 4})}},
  };
  for (const auto& c : cases) {
    auto got = ql_geodata::tiles::parse_tiles(json_value(c.tiles), "op");
    ASSERT_TRUE(got.has_value()) << c.tiles << ": " << got.error().message();
    // The size is asserted first, so the index loop below never reads past either vector.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].id, c.want[i].id);
      EXPECT_EQ((*got)[i].chunk, c.want[i].chunk);
      EXPECT_EQ((*got)[i].bbox, c.want[i].bbox);
    }
  }
}

TEST(ParseTiles, ManyTilesKeepOrderAndCatchLateDuplicate) {
  std::string text = "[";
  // Builds 500 tiles with ids t0 to t499, all sharing one bbox. Sharing a rectangle is fine,
  // because only ids must be unique.
  for (int i = 0; i < 500; ++i) text += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","bbox":[0,0,1,1]})";
  auto ok = ql_geodata::tiles::parse_tiles(json_value(text + "]"), "op");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 500u);
  EXPECT_EQ((*ok)[499].id, "t499");
  // A 501st tile repeats t3, which appears far earlier in the list, so the duplicate check must
  // remember every id it has seen, not just the last one.
  auto dup = ql_geodata::tiles::parse_tiles(json_value(text + R"(,{"id":"t3","bbox":[0,0,1,1]}])"), "op");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "tile t3: duplicate tile id");
}

TEST(Envelopes, Feature) {
  struct Case {
    std::string_view feature;
    std::optional<Rect> want;
  };
  // A six-number bbox is read as two three-number corners: [0,0,5,1,1,9] gives min (0,0) from
  // indices 0 and 1, and max (1,1) from indices 3 and 4. A four-number bbox is read in order. Any
  // other bbox is ignored and the geometry decides, and with no usable geometry the result is
  // nullopt.
  const Case cases[] = {
      {R"({"bbox":[0,0,1,1],"geometry":null})", Rect{0, 0, 1, 1}},
      {R"({"bbox":[0,0,5,1,1,9]})", Rect{0, 0, 1, 1}},
      // a reversed, short, non-numeric or 5-number bbox falls back to the geometry
      {R"({"bbox":[1,0,0,1],"geometry":{"type":"Point","coordinates":[3,4]}})", Rect{3, 4, 3, 4}},
      {R"({"bbox":[0,0,1],"geometry":{"type":"Point","coordinates":[3,4]}})", Rect{3, 4, 3, 4}},
      {R"({"bbox":[0,0,"1",1],"geometry":{"type":"Point","coordinates":[3,4]}})", Rect{3, 4, 3, 4}},
      {R"({"bbox":[0,0,1,1,2],"geometry":{"type":"Point","coordinates":[3,4]}})", Rect{3, 4, 3, 4}},
      {R"({"bbox":[0,0,5,"z",1,9],"geometry":{"type":"Point","coordinates":[3,4]}})", Rect{3, 4, 3, 4}},
      {R"({"type":"Feature","geometry":null})", std::nullopt},
      {R"({"type":"Feature"})", std::nullopt},
      {R"({"bbox":[1,0,0,1]})", std::nullopt},
      {"[0,0,1,1]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ql_geodata::tiles::feature_envelope(json_value(c.feature)), c.want) << c.feature;
}

TEST(Envelopes, Geometry) {
  struct Case {
    std::string_view geometry;
    std::optional<Rect> want;
  };
  // Positions are read from their first two numbers, so [3,-2,100] adds only (3,-2). In the
  // MultiPolygon the position ["x",1] is skipped while its neighbours still count. A Point whose
  // one position is unusable, or a Polygon made only of one-number positions, gives no envelope.
  // "geometries" is read only when it is an array, and it is walked at any depth.
  const Case cases[] = {
      {R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]},
          {"type":"LineString","coordinates":[[-1,5],[3,-2,100]]}]})",
       Rect{-1, -2, 3, 5}},
      {R"({"type":"Polygon","coordinates":[[[1],[2],[3]]]})", std::nullopt},
      {R"({"type":"Point","coordinates":["a",1]})", std::nullopt},
      {R"({"type":"Point","coordinates":[1,"a"]})", std::nullopt},
      {R"({"type":"MultiPolygon","coordinates":[[[[0,0],[2,0],[2,3],[0,0]]],[[[10,-1],["x",1],[11,7,2]]]]})",
       Rect{0, -1, 11, 7}},
      // the type is not read: any object with usable coordinates has an envelope
      {R"({"type":"Nonsense","coordinates":[[1,1],[2,2]]})", Rect{1, 1, 2, 2}},
      {R"({"coordinates":[4,5]})", Rect{4, 5, 4, 5}},
      // nested collections, and geometries plus coordinates together
      {R"({"geometries":[{"geometries":[{"coordinates":[9,9]}]}],"coordinates":[0,0]})", Rect{0, 0, 9, 9}},
      {R"({"type":"GeometryCollection","geometries":{"type":"Point","coordinates":[1,1]}})", std::nullopt},
      {R"({"type":"GeometryCollection","geometries":[]})", std::nullopt},
      {R"({"type":"LineString","coordinates":[]})", std::nullopt},
      {R"({"type":"LineString","coordinates":[[],[[]],5,"x",null]})", std::nullopt},
      {R"({"type":"Point"})", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ql_geodata::tiles::geometry_envelope(json_value(c.geometry)), c.want) << c.geometry;
}

TEST(ParseDocument, NamesTheArgument) {
  // Whitespace around a single JSON value is accepted, and any JSON kind is returned, an array
  // here.
  auto ok = ql_geodata::tiles::parse_document(" [1] \n", "tiles");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->is_array());
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Each error is the parser's text with line and column, behind the argument name and a colon.
  const Case cases[] = {
      {"", "fc: EOF while parsing a value at line 1 column 0"},
      {"[1,]", "fc: trailing comma at line 1 column 4"},
      {"{} x", "fc: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto got = ql_geodata::tiles::parse_document(c.text, "fc");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message);
  }
}

}  // namespace
