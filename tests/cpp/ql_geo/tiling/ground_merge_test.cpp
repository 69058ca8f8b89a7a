/*
 * Tests the ground-layer merge. canonical writes JSON with sorted keys and fixed number and escape
 * forms. dedup_key takes that text of a feature's geometry as its identity. TileLayerMerger
 * gathers each named layer's features across tile documents into one FeatureCollection per layer,
 * and keeps only the first feature for each key within a layer. The tests check that owned pushes,
 * borrowed pushes, extend and the pool merge merge_owned_tile_layers all give the same document.
 */
#include "ql_geo/tiling/ground_merge/ground_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace ground_merge_test {

namespace gm = ql_geo::tiling::ground_merge;
using ql_base::json::Value;

Value parse(std::string_view text) {
  auto v = ql_base::json::parse(text);
  // A parse failure is recorded, and an empty Value is returned so the test can go on.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

std::string canonical_of(const Value& v) {
  std::string out;
  gm::canonical(v, out);
  return out;
}

TEST(GroundMergeCanonical, TextOfEveryKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"1", "1"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.0", "1.0"},
      {"1e16", "1e+16"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {R"("a\"b\\c\/d\b\f\n\r\t\u0001\u001f\u007f\u00e9")", "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {R"({"type":"Polygon","coordinates":[[1,2.5]],"bbox":null})", R"({"bbox":null,"coordinates":[[1,2.5]],"type":"Polygon"})"},
      {R"({"ab":1,"a":2,"\u00e9":3,"z":4,"B":5})", "{\"B\":5,\"a\":2,\"ab\":1,\"z\":4,\"\xC3\xA9\":3}"},
      {R"({"j":1,"i":2,"h":3,"g":4,"f":5,"e":6,"d":7,"c":8,"b":9,"a":{"y":0,"x":[]}})",
       R"({"a":{"x":[],"y":0},"b":9,"c":8,"d":7,"e":6,"f":5,"g":4,"h":3,"i":2,"j":1})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_of(parse(in)), out) << in;
  // A non-finite double has no JSON form and is written as null.
  EXPECT_EQ(canonical_of(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(GroundMergeKey, GeometryMemberOrEmptyObject) {
  std::string key;
  // A null geometry gives the key "null", while a missing geometry or a feature that is not an
  // object gives the empty object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":1,"geometry":{"type":"Point","coordinates":[1,2]}})", R"({"coordinates":[1,2],"type":"Point"})"},
      {R"({"geometry":null})", "null"},
      {R"({"properties":{}})", "{}"},
      {"[1]", "{}"},
      {"3", "{}"},
  };
  for (const auto& [feature, k] : cases) {
    // The key is reset to text that no case produces, so each result shows dedup_key overwrites
    // the string rather than appending to it.
    key = "stale";
    gm::dedup_key(parse(feature), key);
    EXPECT_EQ(key, k) << feature;
  }
}

TEST(TileLayerMerger, PushOwnedAndBorrowedMergeAlike) {
  const std::string f1 = R"({"p":1,"geometry":{"type":"Point","coordinates":[1,2]}})";
  const std::string f1_again = R"({"p":2,"geometry":{"coordinates":[1,2],"type":"Point"}})";
  const std::string f1_double = R"({"p":3,"geometry":{"type":"Point","coordinates":[1,2.0]}})";
  // The tiles mix layers given as collections, as bare arrays, as null, as a string and with a
  // non-array features member. They also add non-object tiles, an empty object and "error" and
  // "traceback" members. f1_again has the same geometry as f1 with its keys reordered, and
  // f1_double differs only in writing 2.0.
  const std::string tiles =
      "[{\"soil\":{\"type\":\"FeatureCollection\",\"features\":[" + f1 + "," + f1_again + "]},\"water\":null," +
      "\"error\":\"boom\",\"traceback\":[" + f1 + "]}, null, [" + f1 + "], \"tile\", 5, {}," +
      "{\"asphalt\":[" + f1 + "],\"soil\":{\"features\":[" + f1_double + "," + f1_again + "]},\"grass\":{\"features\":7}," +
      "\"water\":{\"type\":\"FeatureCollection\",\"features\":[{\"x\":1},{\"y\":2}," + f1 + "]},\"sand\":\"none\"}]";
  const Value docs = parse(tiles);

  // Layers appear in the order first seen. water comes second because the null water in the first
  // tile registers the name, and grass and sand become empty collections, but error and traceback
  // never become layers. f1_again is dropped both times. f1_double stays because 2.0 and 2 differ
  // in canonical text. {"y":2} falls as a second "{}" key in water.
  const std::string expected = "{\"soil\":{\"type\":\"FeatureCollection\",\"features\":[" + f1 + "," + f1_double +
                               "]},\"water\":{\"type\":\"FeatureCollection\",\"features\":[{\"x\":1}," + f1 +
                               "]},\"asphalt\":{\"type\":\"FeatureCollection\",\"features\":[" + f1 +
                               "]},\"grass\":{\"type\":\"FeatureCollection\",\"features\":[]},"
                               "\"sand\":{\"type\":\"FeatureCollection\",\"features\":[]}}";
  EXPECT_EQ(ql_base::json::to_plain(Value(gm::merge_tile_layers(docs.as_array()))), expected);

  gm::TileLayerMerger merger;
  EXPECT_TRUE(merger.empty());
  // The copy is moved into the merger, so docs stays whole for the pool merge below.
  Value owned = docs;
  for (Value& d : owned.as_array()) merger.push_owned(std::move(d));
  EXPECT_FALSE(merger.empty());
  EXPECT_EQ(ql_base::json::to_plain(Value(std::move(merger).finish())), expected);

  // The merge on the pool gives the same document; no layer at all gives an empty one.
  EXPECT_EQ(ql_base::json::to_plain(Value(gm::merge_owned_tile_layers(docs.as_array()))), expected);
  // No document holds a layer, and an "error" member does not count as one, so the result has no
  // collections.
  EXPECT_TRUE(gm::merge_owned_tile_layers(parse(R"([null,{"error":1},3])").as_array()).empty());
}

TEST(TileLayerMerger, MergeOnThePoolEqualsTheMergerOnManyTiles) {
  // Enough tiles and features for every loop to be split; duplicates within and across tiles.
  std::string tiles = "[";
  const char* names[] = {"soil", "water", "asphalt"};
  // One tile in seventeen is null. Each other tile has three layers in rotating order with 20
  // point features each, and x = (7t + 13f + l) mod 900 with a .5 on odd f makes geometries recur
  // across tiles.
  for (int t = 0; t < 300; ++t) {
    if (t) tiles += ",";
    tiles += (t % 17 == 5) ? "null" : "{";
    if (t % 17 == 5) continue;
    for (int l = 0; l < 3; ++l) {
      if (l) tiles += ",";
      tiles += "\"" + std::string(names[(t + l) % 3]) + "\":[";
      for (int f = 0; f < 20; ++f) {
        if (f) tiles += ",";
        const int x = (t * 7 + f * 13 + l) % 900;
        tiles += "{\"id\":" + std::to_string(t * 100 + f) + ",\"geometry\":{\"type\":\"Point\",\"coordinates\":[" +
                 std::to_string(x) + "," + std::to_string(x % 7) + (f % 2 ? ".5" : "") + "]}}";
      }
      tiles += "]";
    }
    tiles += "}";
  }
  tiles += "]";
  const Value docs = parse(tiles);
  gm::TileLayerMerger merger;
  // push borrows each const document, so this side never moves from docs.
  for (const Value& d : docs.as_array()) merger.push(d);
  EXPECT_EQ(ql_base::json::to_plain(Value(gm::merge_owned_tile_layers(docs.as_array()))),
            ql_base::json::to_plain(Value(std::move(merger).finish())));
}

TEST(TileLayerMerger, ExtendRegistersAndDropsDuplicatesPerLayer) {
  gm::TileLayerMerger merger;
  const Value a = parse(R"([{"geometry":1},{"geometry":1.0},{"geometry":1},{"g":1},{"h":2},{"geometry":null},{"geometry":null}])");
  // Registering soil with no features makes it the first output layer, even though water receives
  // features first.
  merger.extend("soil", {});
  merger.extend("water", a.as_array());
  merger.extend("soil", a.as_array());
  // Each layer keeps the same four: 1 and 1.0 differ as text, while the repeated 1, the second
  // "{}" key from {"h":2} and the second null are dropped.
  EXPECT_EQ(ql_base::json::to_plain(Value(std::move(merger).finish())),
            R"({"soil":{"type":"FeatureCollection","features":[{"geometry":1},{"geometry":1.0},{"g":1},{"geometry":null}]},)"
            R"("water":{"type":"FeatureCollection","features":[{"geometry":1},{"geometry":1.0},{"g":1},{"geometry":null}]}})");
  // Non-object features all share the "{}" key, so only the first number survives.
  EXPECT_EQ(ql_base::json::to_plain(Value(gm::dedup_features(parse("[1,2,3]").as_array()))), "[1]");
  EXPECT_EQ(ql_base::json::to_plain(Value(gm::dedup_features({}))), "[]");
}

}  // namespace ground_merge_test
