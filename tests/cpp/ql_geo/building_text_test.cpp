// The one-pass reading of a building map must assign and write exactly what the tree does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"

namespace {

namespace json = ql_base::json;
namespace transforms = ql_geo::tiling::transforms;
using ql_geo::tiling::tiles::TileEntry;

// The answer text (or the error) by both routes; they must agree.
void expect_same(const std::string& doc, const std::vector<TileEntry>& tiles, bool strict) {
  // Both routes get the same preset, so any difference in the answer can only come from how the
  // buildings were read.
  const auto config = ql_geo::tiling::config::kOtherPreset;
  auto tree = json::parse(doc);
  auto text = transforms::read_buildings(doc);
  // The tree parser and the one-pass reader must succeed or fail together; on failure the messages
  // must match word for word, and the test stops because there is no assignment to compare.
  ASSERT_EQ(tree.has_value(), text.has_value()) << doc;
  if (!tree) {
    EXPECT_EQ(tree.error().message(), text.error().message()) << doc;
    return;
  }
  // The strict flag goes to both assignments, and a refusal by one must be matched by the same
  // refusal text from the other.
  auto by_tree = transforms::assign_buildings_to_tiles(*tree, tiles, config, strict);
  auto by_text = transforms::assign_buildings_to_tiles(*text, tiles, config, strict);
  ASSERT_EQ(by_tree.has_value(), by_text.has_value()) << doc;
  if (!by_tree) {
    EXPECT_EQ(by_tree.error().message(), by_text.error().message()) << doc;
    return;
  }
  // Both buffers start with the same text, so the comparison also covers how each write treats
  // bytes already in its buffer.
  std::string a = "x", b = "x";
  transforms::write_assignment(a, *tree, *by_tree);
  transforms::write_assignment(b, *text, *by_text);
  EXPECT_EQ(a, b) << doc;
}

TEST(BuildingText, AgreesWithTheTreeOnCases) {
  // The tile list repeats a position, (0, 1) named both b and c, and a name, a at two positions,
  // so both kinds of duplicate are handled the same way by both routes.
  const std::vector<TileEntry> tiles = {{0, 0, "a"}, {0, 1, "b"}, {1, 0, "a"}, {0, 1, "c"}};
  // The documents cover free spacing, escapes, repeated keys at both levels, members that are not
  // objects, bad coordinate lists, numbers at the edge of the double range, and text that must be
  // refused: trailing characters, a trailing comma and an overflowing 1e999.
  for (const char* doc : {
           R"({})",
           R"({"b":{"coordinates":[700,10,3,710,20,4.5]}})",
           R"( { "b" : { "h" : 1.50 , "coordinates" : [ 630 , 10 , 1e1 , 650 , 20 , -0 ] , "n" : "\u00e9\n" } } )",
           R"({"b":{"coordinates":[1,2,3],"coordinates":[700,10,3]},"c":{"coordinates":[1,2]}})",
           R"({"b":{"x":{"k":1,"k":2},"coordinates":[100,100,0]},"b":{"coordinates":[200,200,0],"y":[{"a":1,"a":[]}]}})",
           R"({"a":[1],"b":"s","c":{"coordinates":"x"},"d":{"coordinates":[1,"2",3]},"e":{"coordinates":[]},"f":{"coordinates":[1,2,3]}})",
           R"({"b":{"coordinates":[1,2,3]},"b":7})",
           R"({"b\"q":{"co\u006frdinates":[5,5,5],"\u0000":null}})",
           R"({"b":{"coordinates":[1e308,1,2,-1e308,3,4]}})",
           // The longest number texts, last in the answer: their fixed-length copies stay inside.
           R"({"z":{"coordinates":[700.000012345678901,-0.0000123456789012345,-1.2345678901234567e-100]}})",
           R"({"b":{"coordinates":[1,2,3]} x)",
           R"({"b":{"coordinates":[1,2,3,]}})",
           R"({"b":{"coordinates":[1,2,1e999]}})",
       }) {
    // Each document is run with the strict flag off and on.
    expect_same(doc, tiles, false);
    expect_same(doc, tiles, true);
  }
  // An object with many members (read again as a tree) repeating one of them.
  std::string many = R"({"b":{)";
  // Forty members named by i % 37, so m0, m1 and m2 each appear twice, for i = 37, 38 and 39.
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
  many += R"("coordinates":[300,300,1]}})";
  expect_same(many, tiles, true);
}

TEST(BuildingText, AgreesWithTheTreeOnRandomMaps) {
  // A fixed seed gives the same 200 documents on every run.
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(-500, 2000);
  const std::vector<TileEntry> tiles = {{0, 0, "t00"}, {0, 1, "t01"}, {1, 0, "t10"}, {1, 1, "t11"}, {2, 2, "t22"}};
  for (int trial = 0; trial < 200; ++trial) {
    std::string doc = "{";
    // Up to 29 buildings drawn from 25 keys, so repeated keys are common.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      if (i) doc += ",";
      doc += "\"k" + std::to_string(rng() % 25) + "\":";
      // About one value in ten is null and one in ten has only two coordinates; the rest are
      // building objects.
      switch (rng() % 10) {
        case 0: doc += "null"; continue;
        case 1: doc += R"({"coordinates":[1,2]})"; continue;
        default: break;
      }
      doc += "{";
      if (rng() % 2) doc += R"("h":)" + std::to_string(rng() % 100) + ".5,";
      // One object in five gets a second h member whose value repeats a key.
      if (rng() % 5 == 0) doc += R"("h":{"a":1,"a":2},)";
      doc += "\"coordinates\":[";
      const int points = 1 + static_cast<int>(rng() % 4);
      for (int p = 0; p < points; ++p) {
        if (p) doc += ",";
        char buf[96];
        // Each point is three values: x at full precision, y with three decimals and z an integer
        // from 0 to 49.
        std::snprintf(buf, sizeof buf, "%.17g,%.3f,%d", u(rng), u(rng), static_cast<int>(rng() % 50));
        doc += buf;
      }
      doc += "]";
      if (rng() % 3 == 0) doc += R"(,"name":"n\u00e9")";
      doc += "}";
    }
    doc += "}";
    // Even trials are strict, odd trials are not.
    expect_same(doc, tiles, trial % 2 == 0);
  }
}

}  // namespace
