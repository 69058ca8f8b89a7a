/*
 * Tests the tile policy from tag parsing to composed payloads. Category kinds are read from a tag,
 * a strict flag and an optional context value. Categories are then composed into per-tile
 * payloads, either as a value map or directly as JSON text, and the tests check that both forms
 * agree byte for byte. A second reader, read_categories, takes the category document in one pass.
 * Its composed output must match the output from categories built through the parsed tree, and any
 * document it cannot read is refused.
 */
#include "ql_geo/tiling/policy/policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace policy_test {

namespace json = ql_base::json;
namespace policy = ql_geo::tiling::policy;
using Tag = policy::CategoryKind::Tag;

// Dereferences the parse result without looking at it, so it is only given texts that the tests
// themselves write as valid JSON.
json::Value parse(const std::string& text) { return *json::parse(text); }

// Each row pairs a tag and a strict flag with an optional context and gives the expected kind.
// Strict survives only for buildings: "vegetation" asked as strict comes back non-strict. A
// context such as {"solids":5} on "context" does not cause a refusal, although the same member is
// refused for terrain.
TEST(TilePolicy, KindsFromTags) {
  struct Case {
    const char* tag;
    bool strict;
    const char* ctx;  // nullptr: no ctx
    Tag want;
    bool want_strict;
  };
  const Case cases[] = {
      {"buildings", true, nullptr, Tag::Buildings, true},
      {"buildings", false, R"({"mode":"x"})", Tag::Buildings, false},
      {"vegetation", true, nullptr, Tag::Vegetation, false},
      {"ground-materials", true, nullptr, Tag::GroundMaterials, false},
      {"context", true, R"({"solids":5})", Tag::Context, false},
      {"terrain", true, nullptr, Tag::Terrain, false},
  };
  for (const Case& c : cases) {
    // A default Value stands in when the row has no context, and the pointer on the next line
    // stays null, so from_tag sees both the null-context path and the given-context path.
    json::Value ctx = c.ctx ? parse(c.ctx) : json::Value();
    auto kind = policy::CategoryKind::from_tag(c.tag, c.strict, c.ctx ? &ctx : nullptr);
    ASSERT_TRUE(kind.has_value()) << c.tag;
    EXPECT_EQ(kind->tag, c.want) << c.tag;
    EXPECT_EQ(kind->strict, c.want_strict) << c.tag;
  }
  // Tags must match exactly. A capital letter, a trailing space, an underscore in place of the
  // hyphen, or an empty tag is refused.
  for (const char* tag : {"Buildings", "", "terrain ", "ground_materials"}) {
    auto kind = policy::CategoryKind::from_tag(tag, false, nullptr);
    ASSERT_FALSE(kind.has_value());
    // The message quotes the tag verbatim, so the empty tag gives "unknown category kind ''".
    EXPECT_EQ(kind.error().message(), std::string("unknown category kind '") + tag + "'");
  }
}

// Terrain reads its context leniently in some places and strictly in others. A null mode, a
// non-numeric margin and unknown members pass. A bad mode and malformed solids are refused.
TEST(TilePolicy, TerrainOptions) {
  auto read = [](const char* ctx) {
    json::Value v = parse(ctx);
    return policy::CategoryKind::from_tag("terrain", true, &v);
  };
  // Traced: margin_m is taken as 12.5, and solids holds one entry per tile: null for the first and
  // Box{1,2,3,4.5} for the second.
  auto k = read(R"({"mode":null,"margin_m":12.5,"solids":[null,[1,2,3,4.5]]})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->margin_m, 12.5);
  ASSERT_TRUE(k->solids.has_value());
  ASSERT_EQ(k->solids->size(), 2u);
  EXPECT_FALSE((*k->solids)[0].has_value());
  EXPECT_EQ((*k->solids)[1], (policy::Box{1, 2, 3, 4.5}));
  // A margin given as the string "5" is dropped rather than refused, the unknown "other" member is
  // ignored, and with no "solids" member the solids stay absent.
  k = read(R"({"margin_m":"5","other":1})");
  ASSERT_TRUE(k.has_value());
  EXPECT_FALSE(k->margin_m.has_value());
  EXPECT_FALSE(k->solids.has_value());
  k = read(R"([{"mode":"x"}])");  // a ctx that is no object is ignored
  ASSERT_TRUE(k.has_value());
  // The mode is checked before the solids.
  EXPECT_EQ(read(R"({"solids":null,"mode":"auto"})").error().message(), "unknown terrain mode 'auto'");
  // Each of these gets the same message: a null in place of the whole list, an object, a box with
  // 3 or 5 numbers, a null inside a box, and a bare number in place of a box.
  for (const char* bad : {R"({"solids":null})", R"({"solids":{}})", R"({"solids":[[1,2,3]]})",
                          R"({"solids":[[1,2,3,4,5]]})", R"({"solids":[[1,2,null,4]]})", R"({"solids":[5]})"})
    EXPECT_EQ(read(bad).error().message(), "terrain solids must be one [min_x, min_y, max_x, max_y] or null per tile")
        << bad;
}

// Site data can hold numbers a JSON text cannot: a non-finite moved coordinate is written as
// null, and such an item gives no solids box.
TEST(TilePolicy, NonFiniteCoordinatesAreNull) {
  // The x value is infinite. Under kWindPreset at tile (0,0), y is moved from 1.0 to 129.0, while
  // z stays 2.0.
  json::Object item{{"coordinates", json::Value(json::Array{json::Value(INFINITY), json::Value(1.0), json::Value(2.0)})}};
  json::Object data{{"a", json::Value(item)}};
  std::vector<policy::Category> categories;
  // The fields are the category key, its kind, its data, and two optional members left empty.
  categories.push_back({"c", *policy::CategoryKind::from_tag("context", false, nullptr), json::Value(data), std::nullopt, std::nullopt});
  // The TileEntry fields are row, column and tile id. Here there is one tile "t" at row 0, column
  // 0.
  const std::vector<ql_geo::tiling::tiles::TileEntry> tiles{{0, 0, "t"}};
  // An empty Value is passed as the polygon.
  auto out = policy::compose_tile_payloads(categories, tiles, json::Value(), ql_geo::tiling::config::kWindPreset);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  // The payload nests the category key, then the item key, then the item. Doubles are written with
  // ".0", as in 129.0.
  EXPECT_EQ(json::to_plain(json::Value((*out)[0].payload)), R"({"c":{"a":{"coordinates":[null,129.0,2.0]}}})");
}

// No payload is composed when an id repeats. The message names 'a', the first id seen twice, even
// though "b" sits between the two copies.
TEST(TilePolicy, RepeatedTileIdsAreRefusedFirst) {
  std::vector<policy::Category> categories;
  categories.push_back({"b", *policy::CategoryKind::from_tag("buildings", true, nullptr), parse(R"({"x":1})"), std::nullopt, std::nullopt});
  const std::vector<ql_geo::tiling::tiles::TileEntry> tiles{{0, 0, "a"}, {0, 1, "b"}, {1, 1, "a"}};
  auto out = policy::compose_tile_payloads(categories, tiles, json::Value(), ql_geo::tiling::config::kWindPreset);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "tile id 'a' is listed more than once");
}

}  // namespace policy_test

namespace policy_test {

// The value map and the text writer are two renderings of one composition.
TEST(TilePolicy, ValueMapAndTextAgree) {
  // Six categories, with "b" used twice: once as buildings and once as context. Building "h2" has
  // empty coordinates, and context "r" mixes 0.0 and -0.0 in its z values.
  const std::string doc = R"([
    {"key":"b","kind":"buildings","data":{"h1":{"id":1,"coordinates":[10,10,0,700,20,5],"tag":"x"},"h2":{"coordinates":[]}}},
    {"key":"v","kind":"vegetation","data":{"t":{"type":"Feature","geometry":{"type":"Point","coordinates":[13.201,52.451]}}}},
    {"key":"g","kind":"ground-materials","data":{"water":{"type":"FeatureCollection","features":[
      {"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[13.2,52.45],[13.201,52.45],[13.2,52.451],[13.2,52.45]]]}}]}}},
    {"key":"t","kind":"terrain","data":{"m":{"name":"n","coordinates":[0,0,1,900,0,2,0,900,3],"indices":[0,1,2]}}},
    {"key":"c","kind":"context","data":{"a":{"coordinates":[1.5,2.5,3.5]},"e":{"coordinates":[]},
      "r":{"coordinates":[1,2,0.0,1,2,-0.0,1.0,2,0,5,2,-0.0,1,2.5,0.0]}}},
    {"key":"b","kind":"context","data":{"z":{"p":null,"coordinates":[0.1,0.2,0.3]}}}])";
  json::Value docs = parse(doc);
  std::vector<policy::Category> categories;
  // All kinds are read non-strict with no context.
  for (const auto& d : docs.as_array())
    categories.push_back({d.find("key")->as_string(),
                          *policy::CategoryKind::from_tag(d.find("kind")->as_string(), false, nullptr),
                          *d.find("data"), std::nullopt, std::nullopt});
  // The tiles are deliberately not in id order. The rebuilt text below follows whatever order the
  // map returns.
  const std::vector<ql_geo::tiling::tiles::TileEntry> tiles{{0, 1, "x"}, {1, 0, "a"}, {0, 0, "m"}};
  const json::Value polygon = parse(R"({"type":"Polygon","coordinates":[[[13.2,52.45],[13.3,52.45],[13.2,52.5]]]})");
  // Both presets are checked, because the shift sw below depends on step_m and inference_size_m.
  for (const auto& config : {ql_geo::tiling::config::kWindPreset, ql_geo::tiling::config::kOtherPreset}) {
    auto map = policy::compose_tile_payloads(categories, tiles, polygon, config);
    auto text = policy::compose_tile_payloads_json(categories, tiles, polygon, config);
    ASSERT_TRUE(map && text);
    // Rebuilds the expected text from the map: an object keyed by tile id. A comma is written only
    // once something follows the opening brace.
    std::string want = "{";
    for (const auto& t : *map) {
      if (want.size() > 1) want += ',';
      json::push_string(want, t.tile_id);
      want += ':';
      json::write_plain(want, json::Value(t.payload));
    }
    want += '}';
    EXPECT_EQ(*text, want);
    // The later "b" category, of kind context, still reaches the payload with its null member
    // kept.
    EXPECT_NE(want.find(R"("b":{"z":{"p":null,"coordinates":[)"), std::string::npos);
    // Repeated values of an item reuse their texts, which keep the sign of zero (tile "m" at row
    // 0, column 0).
    const double sw = 0.5 * config.step_m - config.inference_size_m / 2;
    auto num = [](double v) { return json::to_plain(json::Value(v)); };
    const std::string x1 = num(1 - sw), x5 = num(5 - sw), y2 = num(2 - sw), y25 = num(2.5 - sw);
    // In "r", the input x of 1.0 is written with the same text as x of 1. The third z is 0 in the
    // input, yet it comes out "0.0", the text of the first equal z. Each -0.0 keeps its sign.
    const std::string r = "\"r\":{\"coordinates\":[" + x1 + "," + y2 + ",0.0," + x1 + "," + y2 + ",-0.0," + x1 + "," +
                          y2 + ",0.0," + x5 + "," + y2 + ",-0.0," + x1 + "," + y25 + ",0.0]}";
    EXPECT_NE(text->find(r), std::string::npos) << r;
  }
}

// The categories read in one pass (vegetation maps captured, not built into a tree) compose the
// same text as the categories read through the tree.
TEST(TilePolicy, OnePassReadingComposesAsTheTree) {
  // Twelve top-level objects with repeated keys (at item, member, "key", "kind" and "data" level),
  // escaped keys, odd spacing and exponent numbers. They test that the one-pass reader resolves
  // duplicates and number texts as the tree does.
  const std::string doc = R"([
    {"key":"b","kind":"buildings","data":{"h1":{"id":1,"coordinates":[10,10,0,700,20,5.0],"tag":"x"},
        "h\u00e9":{"coordinates":[1,1,0,2,2,0],"n":1.50,"coordinates":[5,5,1,6,6,1]},"bad":{"coordinates":[1,2]},
        "h3" : { "tag" : "\u00e9" , "coordinates" : [ 600, 600, 0, 610, 620, 1e1 ] }},"strict":false},
    { "kind" : "vegetation", "key":"v", "data" : { "t" : {"type":"Feature","id":1.50,
        "geometry":{"type":"Point","coordinates":[13.5,52.5]},"geometry":{"type":"Point","coordinates":[13.201,52.451]},
        "properties":{"a":"\u00e9","a":2}}, "s":"not a feature", "n":{"x":1},
        "p":{"type":"Feature","geometry":{"type":"Point","coordinates":[13.2015,52.4515]},"properties":{"h":2.5}},
        "q\n":{"geometry":{"type":"Point","coordinates":[13.2016,52.4516]}},
        "r":{"geometry":{"type":"Point","coordinates":[13.2017,52.4517]},"h":1E2},
        "g1":{"geometry":{"coordinates":[13.2018,52.4518],"type":"Point"}},
        "g2":{"geometry":{"type":"Point","type":"Point","coordinates":[13.2019,52.4519]}},
        "g3":{"geometry":{"type":"Point","coordinates":[13.202,"x"]}},
        "g4":{"geometry":{"type":"Point","coordinates":[13.2021]}},
        "g5":{"geometry":{"coordinates":[13.2022,52.4522]}},
        "g6":{"geometry":{"type":"Point","coordinates":[13.2023,52.4523,7],"bbox":[1]}},
        "g7":{"geometry":{"type":"Po\u0069nt","coordinates":[1320,5245]}} } },
    {"key":"v2","kind":"vegetation","data":[1,2]},
    {"key":"v3","kind":"vegetation","data":{"u":{"geometry":{"type":"Point","coordinates":[13.3,52.5]}}},"data":{"w":{"geometry":{"type":"Point","coordinates":[13.202,52.452]}}},"key":"v4"},
    {"key":"v5","kind":"vegetation","data":{"w":{"geometry":{"type":"Point","coordinates":[13.202,52.452]}}},"kind":"context"},
    {"key":"t","kind":"terrain","ctx":{"margin_m":5},"data":{"m":{"coordinates":[0,0,1,900,0,2,0,900,3],"indices":[0,1,2]}}},
    {"key":"c","kind":"context","key":"c2","data":{"a":{"coordinates":[1.5,2.5,3.5]}}},
    {"data":{"h2":{"coordinates":[400,400,0,420,410,3.25],"x":[1, 2.50]}},"key":"b2","kind":"buildings"},
    {"kind":"buildings","key":"b3","data":{"x":{"coordinates":[1,1,1,2,2,2]}},"kind":"vegetation",
     "data":{"w2":{"geometry":{"type":"Point","coordinates":[13.2024,52.4524]},"coordinates":[3,3,3,4,4,4]}},
     "kind":"buildings"},
    {"kind":"buildings","key":"b4","data":{"y":{"coordinates":[1,1,1,2,2,2]}},"kind":"vegetation"}])";
  // The 12 objects give 10 categories, because "v3"/"v4" and "c"/"c2" are single objects whose key
  // was repeated.
  auto fast = policy::read_categories(doc);
  ASSERT_TRUE(fast.has_value());
  ASSERT_EQ(fast->size(), 10u);
  EXPECT_TRUE((*fast)[0].buildings.has_value());
  EXPECT_TRUE((*fast)[7].buildings.has_value());
  // "b3" lists kind buildings, then vegetation, then buildings again. The last kind decides, so it
  // is read as buildings.
  EXPECT_TRUE((*fast)[8].buildings.has_value());
  // "b4" ends with kind vegetation, so its map is captured even though buildings came first.
  EXPECT_TRUE((*fast)[9].captured.has_value());
  // "v3"/"v4": the later key and the later data win, so only feature "w" is captured, not "u".
  EXPECT_EQ((*fast)[3].key, "v4");
  ASSERT_TRUE((*fast)[3].captured.has_value());
  ASSERT_EQ((*fast)[3].captured->features.size(), 1u);
  EXPECT_EQ((*fast)[3].captured->features[0].key, "w");
  // "v5"'s final kind is context, so no vegetation capture is made.
  EXPECT_FALSE((*fast)[4].captured.has_value());
  EXPECT_TRUE((*fast)[1].captured.has_value());
  // "v2"'s data is an array, so nothing is captured.
  EXPECT_FALSE((*fast)[2].captured.has_value());
  json::Value docs = parse(doc);
  std::vector<policy::Category> tree;
  for (const auto& d : docs.as_array()) {
    // Only "t" carries a context (margin_m 5). The other categories pass a null pointer, as the
    // one-pass reader must also arrive at.
    const json::Value* ctx = d.find("ctx");
    tree.push_back({d.find("key")->as_string(),
                    *policy::CategoryKind::from_tag(d.find("kind")->as_string(), false, ctx), *d.find("data"),
                    std::nullopt, std::nullopt});
  }
  const std::vector<ql_geo::tiling::tiles::TileEntry> tiles{{0, 1, "x"}, {1, 0, "a"}, {0, 0, "m"}};
  const json::Value polygon = parse(R"({"type":"Polygon","coordinates":[[[13.2,52.45],[13.3,52.45],[13.2,52.5]]]})");
  for (const auto& config : {ql_geo::tiling::config::kWindPreset, ql_geo::tiling::config::kOtherPreset}) {
    auto want = policy::compose_tile_payloads_json(tree, tiles, polygon, config);
    auto got = policy::compose_tile_payloads_json(*fast, tiles, polygon, config);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
    // The id 1.50 is re-rendered as 1.5, and the first "geometry" keeps its place while the later
    // one gives the value.
    EXPECT_NE(got->find(R"("t":{"type":"Feature","id":1.5,)"), std::string::npos);
    EXPECT_NE(got->find("\"h\xc3\xa9\":{\"coordinates\":["), std::string::npos);  // first place, last value
    // Geometries with reordered members ("g1"), a repeated type ("g2"), no type at all ("g5"), or
    // a third coordinate plus "bbox" ("g6") are kept. "g3" (a string coordinate), "g4" (a single
    // coordinate) and "g7" are left out of the text.
    for (const char* seated : {"\"g1\":", "\"g2\":", "\"g5\":", "\"g6\":"}) EXPECT_NE(got->find(seated), std::string::npos);
    for (const char* unseated : {"\"g3\":", "\"g4\":", "\"g7\":"}) EXPECT_EQ(got->find(unseated), std::string::npos);
    // The value maps are compared as well, tile by tile in the same order.
    auto map = policy::compose_tile_payloads(*fast, tiles, polygon, config);
    ASSERT_TRUE(map.has_value());
    auto tree_map = policy::compose_tile_payloads(tree, tiles, polygon, config);
    ASSERT_EQ(map->size(), tree_map->size());
    for (std::size_t i = 0; i < map->size(); ++i)
      EXPECT_EQ(json::to_plain(json::Value((*map)[i].payload)), json::to_plain(json::Value((*tree_map)[i].payload)));
  }
}

// Whatever the one-pass reading cannot vouch for is left to the tree, whose messages are the
// document's own.
TEST(TilePolicy, OnePassReadingLeavesDoubtToTheTree) {
  // Each document has a flaw: a repeated feature key, a number out of double range, trailing text,
  // a syntax error, a bad or missing key, an unknown kind, a refused terrain mode, or a non-object
  // or non-array shape. read_categories refuses all of them.
  for (const char* doc : {
           R"([{"key":"v","kind":"vegetation","data":{"t":{},"t":{}}}])",    // repeated feature key
           R"([{"key":"v","kind":"vegetation","data":{"t":{"a":1e400}}}])",  // out of range
           R"([{"key":"v","kind":"vegetation","data":{}}] x)",               // trailing text
           R"([{"key":"v","kind":"vegetation","data":{]}])",                 // syntax
           R"([{"key":1,"kind":"vegetation"}])",                             // key not a string
           R"([{"kind":"vegetation"}])",                                     // no key
           R"([{"key":"v","kind":"forest"}])",                               // unknown kind
           R"([{"key":"v","kind":"terrain","ctx":{"mode":"x"}}])",           // refused mode
           R"([3])",                                                         // not an object
           R"({})",                                                          // not an array
       })
    EXPECT_FALSE(policy::read_categories(doc).has_value()) << doc;
  // A category without data, and a buildings category with "strict":true, are both read.
  EXPECT_TRUE(policy::read_categories(R"([{"key":"v","kind":"vegetation"}, {"key":"w","kind":"buildings","strict":true}])")
                  .has_value());
  // An empty array is read as zero categories, not refused.
  EXPECT_TRUE(policy::read_categories("[]").has_value());
}

}  // namespace policy_test
