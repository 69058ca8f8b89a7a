/*
 * Tests for the tree code: parsing hstore text, formatting tag values, parsing heights in meters,
 * fallback ids, and normalizing tree collections. hstore::quoted reads one quoted string and
 * returns where reading stopped, and the row table in Parse shows how hstore::parse deals with
 * each broken or repeated pair. Two normalize routes are compared: normalize builds a value tree
 * from parsed JSON, and normalize_text works on the raw text. Each must give output identical to
 * the other, byte for byte, once the tree is written with to_plain.
 */
#include "ql_geodata/trees/trees.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace json = ql_base::json;
using namespace ql_geodata::trees;

// The parse result is dereferenced with no check, so every text used with this helper must be
// valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Writes the map as compact JSON, so the expected strings also pin down the order of the keys.
std::string pairs(const json::Object& o) {
  return json::to_plain(json::Value(o));
}

TEST(TreesHstore, Parse) {
  struct Row {
    std::string_view text, expected;
  } rows[] = {
      {R"("genus"=>"Tilia", "height"=>"14 m")", R"({"genus":"Tilia","height":"14 m"})"},
      {R"("a"=>NULL, "b"=>"2")", R"({"b":"2"})"},                        // NULL adds nothing
      {R"("a"=>x1, "b"=>"2")", R"({"b":"2"})"},                          // unquoted value skipped
      {R"("a"=>"say \"hi\" \\ \n")", R"({"a":"say \"hi\" \\ n"})"},      // escapes undone
      {R"("a"=>"1", b=>"2", "c"=>"3")", R"({"a":"1"})"},                 // unquoted key ends it at "="
      {R"("a"=>"1", "b"=>"2", "a"=>"3")", R"({"a":"3","b":"2"})"},       // first position, last value
      {R"("a" "b"=>"2")", R"({"b":"2"})"},                               // no arrow: key dropped
      {R"("a"=>"unterminated)", R"({})"},                                // value never closes
      {"\"a\"\xE3\x80\x80=>\xC2\xA0\"v\"", R"({"a":"v"})"},              // Unicode blanks around =>
      {R"("a"=>"1")" "\"", R"({"a":"1"})"},
      {"", "{}"},
  };
  for (const auto& r : rows) EXPECT_EQ(pairs(hstore::parse(r.text)), r.expected) << r.text;
}

TEST(TreesHstore, Quoted) {
  // Blanks before the opening quote are skipped. In `  "ab\"c" rest` the string opens at index 2
  // and closes at index 8, so reading resumes at 9, and the escaped quote comes back as a plain
  // quote.
  auto q = hstore::quoted(R"(  "ab\"c" rest)", 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->first, "ab\"c");
  EXPECT_EQ(q->second, 9u);
  // No value is returned when the next non-blank character is not a quote, when an escape runs to
  // the end, or when the text is only blanks.
  EXPECT_FALSE(hstore::quoted(R"( = "x")", 0));
  EXPECT_FALSE(hstore::quoted(R"("x\)", 0));
  EXPECT_FALSE(hstore::quoted("   ", 0));
}

TEST(TreesHstore, RepeatedKeysStayLinear) {
  std::string text;
  // 100000 pairs over 1000 keys, each key seen 100 times. k0 is last written at i = 99000 and k999
  // at i = 99999, while each key stays where it first appeared.
  for (int i = 0; i < 100000; ++i) text += "\"k" + std::to_string(i % 1000) + "\"=>\"" + std::to_string(i) + "\",";
  const auto map = hstore::parse(text);
  ASSERT_EQ(map.size(), 1000u);
  EXPECT_EQ(map[0].key, "k0");
  EXPECT_EQ(map[0].value.as_string(), "99000");
  EXPECT_EQ(map[999].value.as_string(), "99999");
}

TEST(TreesTags, PythonStr) {
  struct Row {
    std::string_view json, text;
  } rows[] = {
      {"null", "None"},  {"true", "True"},     {"false", "False"},     {"17", "17"},
      {"-3", "-3"},      {"17.0", "17.0"},     {"12.5", "12.5"},       {"1e16", "10000000000000000.0"},
      {"1.5e-7", "0.00000015"}, {"-0.0", "-0.0"}, {"\"x y\"", "x y"}, {"[1, {\"a\": 2.50}]", "[1,{\"a\":2.5}]"},
  };
  // Whole numbers keep the form they had in the JSON text: 17 stays 17 and 17.0 stays 17.0. 1e16
  // and 1.5e-7 come out in plain decimal form, and an array or object is written as compact JSON,
  // so 2.50 becomes 2.5.
  for (const auto& r : rows) EXPECT_EQ(tags::python_str(parse(r.json)), r.text) << r.json;
}

TEST(TreesTags, ParseMeters) {
  struct Row {
    std::string_view json;
    std::optional<double> value;
  } rows[] = {
      {R"("12 m")", 12.0},     {R"("12m")", 12.0},       {R"("12 meter")", 12.0}, {R"("12")", 12.0},
      {R"("12 meters")", {}},  {R"("12,5")", {}},        {R"("")", {}},           {"12", {}},
      {R"("\u00a012.5 M\u3000")", 12.5}, {R"("+1E1")", 10.0}, {R"("1 2")", 12.0},  {"null", {}},
  };
  for (const auto& r : rows) {
    const auto v = parse(r.json);
    EXPECT_EQ(tags::parse_meters(&v), r.value) << r.json;
  }
  EXPECT_EQ(tags::parse_meters(nullptr), std::nullopt);
  const auto inf = parse(R"("INF")");
  // "INF" parses to infinity rather than being refused, so callers must be ready for values that
  // are not finite.
  EXPECT_TRUE(std::isinf(*tags::parse_meters(&inf)));
}

TEST(TreesOverlay, FallbackId) {
  // An empty object hashes to one fixed id. The next pair differs only in its "type" member, yet
  // both get one id.
  EXPECT_EQ(overlay::fallback_id(parse("{}")), "unknown-282158603");
  // The held values are hashed: 16.370 and 16.37 are one geometry.
  EXPECT_EQ(overlay::fallback_id(parse(R"({"type":"Point","coordinates":[16.370,48.2]})")),
            overlay::fallback_id(parse(R"({"coordinates":[16.37,48.2]})")));
  EXPECT_NE(overlay::fallback_id(parse(R"({"coordinates":[16.37,48.2]})")),
            overlay::fallback_id(parse(R"({"coordinates":[16.37,48.3]})")));
}

TEST(TreesNormalize, Errors) {
  // An empty source is checked before the input's shape, so "[]" with source "" reports
  // EmptySource, not NotFeatureCollection.
  EXPECT_EQ(normalize(parse("[]"), "", std::nullopt).error().kind(), TreeError::Kind::EmptySource);
  EXPECT_EQ(normalize(parse("[]"), "osm", std::nullopt).error().message(),
            "tree input must be a FeatureCollection object with a `features` array");
  EXPECT_EQ(normalize(parse(R"({"features":{}})"), "x", std::nullopt).error().kind(),
            TreeError::Kind::NotFeatureCollection);
  EXPECT_EQ(TreeError(TreeError::Kind::EmptySource).message(),
            "tree `source` must not be empty; pass \"osm\" for the world FlatGeobuf");
  // A null features member is read as an empty list, not refused.
  EXPECT_EQ(json::to_plain(*normalize(parse(R"({"features":null})"), "osm", std::nullopt)),
            R"({"type":"FeatureCollection","features":[]})");
}

TEST(TreesNormalize, BareNumberBothPaths) {
  // A feature that is not an object still comes out as a full Feature. The OSM route fills in the
  // default height, diameter and confidence, and its id is node/0.
  EXPECT_EQ(json::to_plain(osm_feature(parse("5"))),
            R"({"type":"Feature","id":"node/0","geometry":{},"properties":{"natural":"tree","height_m":6.0,)"
            R"("diameter_m":4.2,"height_source":"default","height_confidence":"low","height":null,)"
            R"("circumference":null,"diameter_crown":null,"leaf_type":null,"leaf_cycle":null,"species":null,)"
            R"("genus":null,"source":null}})");
  // The overlay id joins the prefix and the fallback id with a slash. The hash matches the one for
  // "{}", so a bare number hashes like an empty object.
  EXPECT_EQ(json::to_plain(overlay_feature(parse("5"), "vienna", "city")),
            R"({"type":"Feature","id":"city/unknown-282158603","geometry":{},"properties":{"natural":"tree",)"
            R"("leaf_type":null,"leaf_cycle":null,"height":null,"circumference":null,"diameter_crown":null,)"
            R"("species":null,"source":"vienna"}})");
}

// The text route writes what the value-tree route writes, also for text forms the tree hides and
// for features spread over several runs of the pool.
TEST(TreesNormalize, TextRouteAsTreeRoute) {
  // 700 small features with hstore tags and coordinates such as "3.10" and "-0". These are forms
  // that a parsed number no longer shows, and there are enough features to be spread over several
  // runs.
  std::string many = R"({"features":[)";
  for (int i = 0; i < 700; ++i) {
    if (i > 0) many += ',';
    many += R"({"properties":{"osm_id":)" + std::to_string(i) +
            R"(,"other_tags":"\"height\"=>\")" + std::to_string(i % 40) + R"(.5 m\""},"geometry":{"coordinates":[)" +
            std::to_string(i) + R"(.10,-0]}})";
  }
  many += "]}";
  // Runs whose text is handed on in several parts: long features, one longer than a part.
  std::string long_features = R"({"features":[)";
  for (int i = 0; i < 300; ++i) {
    // Feature 150 has 200000 points and the rest have 400, so one feature's text is longer than a
    // single part handed to a run.
    const int points = i == 150 ? 200000 : 400;
    long_features += i > 0 ? R"(,{"geometry":{"coordinates":[)" : R"({"geometry":{"coordinates":[)";
    for (int p = 0; p < points; ++p) long_features += (p > 0 ? "," : "") + std::to_string(p) + ".50e0";
    long_features += R"(]},"properties":{"source_id":)" + std::to_string(i) + "}}";
  }
  long_features += "]}";
  const std::string documents[] = {
      R"({"features":[]})",
      R"({ "features" : [ 5 , null , "x" , [ {} ] , { } ] , "features" : [ 7 ] })",
      R"({"features":[{"geometry" : { "coordinates" : [ 1E2 , 16.370 ] , "coordinates" : [ -0 ] },)"
      R"("properties":{"s\u0070ecies":"Tilia\u0020x","species":"Acer \ud83d\ude00","source_id":{"a":[1.50]}}}]})",
      R"({"features":[{"properties":{"other_tags":"\"genus\"=>\"Sophora\\\"\", \"x\"=>NULL, k=>\"v\""},)"
      R"("properties":{"height":" 12 m\t","natural":null,"@id":true}}]})",
      many,
      long_features,
  };
  for (const std::string& doc : documents) {
    for (const std::string_view source : {"osm", "parks"}) {
      // Each document runs under both sources with the same third argument, "p", and the text
      // route must give what the tree route gives once it is written out.
      auto text = normalize_text(doc, source, std::optional<std::string_view>("p"));
      ASSERT_TRUE(text) << doc;
      auto tree = normalize(parse(doc), source, std::optional<std::string_view>("p"));
      ASSERT_TRUE(tree);
      EXPECT_EQ(*text, json::to_plain(*tree)) << doc;
    }
  }
  // A text route error is the bare parser message, but a source error carries the same text as the
  // matching TreeError.
  EXPECT_EQ(normalize_text("{", "osm", std::nullopt).error(), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(normalize_text("[]", "", std::nullopt).error(), TreeError(TreeError::Kind::EmptySource).message());
}

}  // namespace
