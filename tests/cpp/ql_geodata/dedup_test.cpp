/*
 * Checks that removing repeated tree points gives the same result whether the input arrives as
 * JSON text or as a parsed array. tree builds one feature from a position and a source name.
 * same_both_ways runs both entry points with "city" preferred and requires the text route's output
 * to equal the plain rendering of the value route's features. The inputs cover misshapen features,
 * many kinds of radius, overflowing coordinates, reader error positions and the removed count.
 */
#include "ql_geodata/dedup/dedup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"

namespace {

namespace json = ql_base::json;
using ql_geodata::dedup::dedup_trees;
using ql_geodata::dedup::dedup_trees_text;

std::string tree(double lon, double lat, const char* source) {
  return R"({"geometry":{"coordinates":[)" + json::to_plain(json::Value(lon)) + "," + json::to_plain(json::Value(lat)) +
         R"(]},"properties":{"source":")" + source + R"("}})";
}

// The text path and the value path keep the same elements and write the same text.
void same_both_ways(const std::string& doc, double radius, bool same) {
  const std::vector<std::string> preferred = {"city"};
  auto text = dedup_trees_text(doc, radius, preferred, same);
  ASSERT_TRUE(text) << doc;
  auto value = json::parse(doc);
  auto result = dedup_trees(std::move(value->as_array()), radius, preferred, same);
  EXPECT_EQ(*text, json::to_plain(json::Value(std::move(result.features)))) << doc;
}

TEST(DedupTrees, TextAndValuePathsAgree) {
  std::string doc = "[";
  // Offsets cycle with periods 17 and 13, so positions repeat every 221 features, and every third
  // feature, from the first, is from the city source.
  for (int i = 0; i < 300; ++i) {
    if (i) doc += ",";
    doc += tree(16.0 + (i % 17) * 1e-5, 48.0 + (i % 13) * 1e-5, i % 3 ? "osm" : "city");
  }
  // Repeated members count by their last occurrence, as in the reader's tree.
  doc += R"(,{"geometry":{"coordinates":[16,48]},"geometry":{"type":"x"},"properties":{"source":"city","source":"osm"}})";
  doc += R"(,{"geometry":{"coordinates":[16,48],"coordinates":["a",1]},"properties":{"source":"c\u0069ty"}})";
  doc += R"(,{"properties":{"source":"osm"},"properties":{"source":"city"},"geometry":{"coordinates":[16.00001,48,3]}})";
  // Misshapen geometries, features without geometry and non-object elements must come out the same
  // on both routes.
  doc += R"(,{"geometry":[16,48]},{"geometry":{"coordinates":[16]}},{"geometry":{"coordinates":{"0":1}}})";
  doc += R"(,{"a":1e2,"b":"\u0041"},7,null])";
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative, infinite, NaN and tiny radii, each with both settings of the last flag.
  for (double radius : {2.0, 0.0, -1.5, inf, std::nan(""), 1e-300})
    for (bool same : {true, false}) same_both_ways(doc, radius, same);
}

TEST(DedupTrees, ExtremeCoordinatesStayInTheGrid) {
  // Projections overflow to infinities and the cell conversion saturates; nothing faults.
  std::string doc = "[" + tree(1e308, 1e308, "city") + "," + tree(-1e308, -1e308, "osm") + "," +
                    tree(1e308, -1e308, "osm") + "," + tree(0, 0, "osm") + "]";
  same_both_ways(doc, 1.0, true);
  same_both_ways(doc, 0.0, false);
}

TEST(DedupTrees, ReaderFaultsKeepTheirPositions) {
  const std::vector<std::string> none;
  EXPECT_EQ(dedup_trees_text(R"({"features":[]})", 1.0, none, true).error().message(),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(dedup_trees_text("[1,]", 1.0, none, true).error().message(), "trailing comma at line 1 column 4");
  EXPECT_EQ(dedup_trees_text("[] []", 1.0, none, true).error().message(), "trailing characters at line 1 column 4");
}

TEST(DedupTrees, CountsRemoved) {
  auto doc = json::parse("[" + tree(16, 48, "osm") + "," + tree(16, 48, "osm") + ",5]");
  // Two identical osm points: one is removed, and the element 5 stays, so two remain.
  auto r = dedup_trees(std::move(doc->as_array()), 1.0, {}, true);
  EXPECT_EQ(r.features.size(), 2u);
  EXPECT_EQ(r.removed, 1u);
}

}  // namespace
