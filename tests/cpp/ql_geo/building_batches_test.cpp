// The two geometry-only building batchers: by estimated sensors and by count.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "ql_geo/tiling/building_batch/building_batch.hpp"
#include "ql_geo/tiling/sensor_batch/sensor_batch.hpp"

namespace {

namespace sb = ql_geo::tiling::sensor_batch;
namespace bb = ql_geo::tiling::building_batch;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<double> kUnitTriangle{0, 0, 0, 1, 0, 0, 0, 1, 0};

TEST(SensorEstimate, Rules) {
  const std::vector<std::int64_t> tri{0, 1, 2};
  struct Case {
    std::vector<double> xyz;
    std::vector<std::int64_t> idx;
    double grid;
    double expected;
  };
  const Case cases[] = {
      {kUnitTriangle, tri, 1.0, 0.5},
      {kUnitTriangle, tri, 0.5, 2.0},
      {kUnitTriangle, tri, 0.0, kInf},
      {kUnitTriangle, tri, -1.0, kInf},
      {kUnitTriangle, tri, kNaN, kInf},
      {kUnitTriangle, tri, kInf, kInf},
      {{}, {}, kNaN, kInf},                                   // the grid is checked first
      {kUnitTriangle, tri, 5e-324, kInf},                     // a subnormal grid passes, the quotient overflows
      {{}, tri, 1.0, 0.0},
      {kUnitTriangle, {}, 1.0, 0.0},
      {kUnitTriangle, {0, 1, 2, 0}, 1.0, 0.0},
      {kUnitTriangle, {0, 1, 3}, 1.0, 0.0},
      {kUnitTriangle, {0, 1, -1}, 1.0, 0.0},
      {kUnitTriangle, {0, 1, 2, 0, 1, 9}, 1.0, 0.0},          // a later bad triangle voids the sum
      {{0, 0, 0, 1, 0, kNaN, 0, 1, 0}, tri, 1.0, kInf},       // NaN area
      {{0, 0, 0, 1, 0, 0, 0, 1, 0, 7}, tri, 1.0, 0.5},        // the tenth value is ignored
      {{0, 0, 0, 1, 0, 0, 0}, {0, 1, 2}, 1.0, 0.0},           // seven values make two vertices
      {{0, 0, 0, 3, 0, 0, 0, 0, 4}, tri, 2.0, 1.5},           // a vertical triangle: area 6 over 4
      {{0, 0, 0, 1e200, 0, 0, 0, 1e200, 0}, tri, 1.0, kInf},  // overflowing area
  };
  for (const Case& c : cases) {
    const double got = sb::estimate_synthesized_sensor_count(c.xyz, c.idx, c.grid);
    EXPECT_EQ(got, c.expected) << "grid " << c.grid << " indices " << c.idx.size();
  }
  // Zero area over a grid whose square underflows to 0.
  const std::vector<double> point(9, 0.0);
  const std::vector<std::int64_t> tri2{0, 1, 2};
  EXPECT_TRUE(std::isnan(sb::estimate_synthesized_sensor_count(point, tri2, 1e-200)));
}

sb::Building with_estimate(std::string id, double e) {
  const double s = std::sqrt(2 * e);  // a right triangle of legs s has area e
  return {std::move(id), {0, 0, 0, s, 0, 0, 0, s, 0}, {0, 1, 2}};
}

using Batches = std::vector<std::vector<std::string>>;

TEST(SensorEstimate, GreedyPartition) {
  auto run = [](std::vector<sb::Building> b, double max) { return sb::batch_buildings_by_sensor_estimate(b, 1.0, max); };
  EXPECT_EQ(run({with_estimate("b", 4), with_estimate("a", 3), with_estimate("c", 5)}, 8), (Batches{{"a", "b"}, {"c"}}));
  EXPECT_EQ(run({with_estimate("a", 3), with_estimate("b", 9), with_estimate("c", 2)}, 8), (Batches{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(run({with_estimate("a", 2), with_estimate("b", 2), with_estimate("c", 0.5)}, 4), (Batches{{"a", "b"}, {"c"}}))
      << "a sum equal to the maximum stays";
  EXPECT_EQ(run({}, 8), Batches{});
  // Byte order (not locale, not signed char) and stability for equal ids.
  sb::Building hi{"\xc3\xa9", {}, {}}, lo{"z", {}, {}}, dup1{"m", {}, {}}, dup2{"m", kUnitTriangle, {0, 1, 2}};
  EXPECT_EQ(run({hi, dup1, lo, dup2}, 100), (Batches{{"m", "m", "z", "\xc3\xa9"}}));
  // An infinite estimate stands alone; a NaN maximum never closes a batch.
  sb::Building inf_b{"b", {0, 0, 0, 1, 0, kNaN, 0, 1, 0}, {0, 1, 2}};
  EXPECT_EQ(run({with_estimate("a", 1), inf_b, with_estimate("c", 1)}, 8), (Batches{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(run({with_estimate("a", 1), inf_b, with_estimate("c", 1)}, kNaN), (Batches{{"a", "b", "c"}}));
}

TEST(SensorEstimate, NaNRunningSumKeepsTheBatchOpen) {
  // A grid whose square underflows makes a zero-area building's estimate NaN: the running sum
  // turns NaN and every later building joins until one above the maximum closes the batch.
  const double g = 1e-200;
  std::vector<sb::Building> b{{"a", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2}},
                              {"b", {}, {}},
                              {"c", {}, {}},
                              {"d", kUnitTriangle, {0, 1, 2}},
                              {"e", {}, {}}};
  EXPECT_EQ(sb::batch_buildings_by_sensor_estimate(b, g, 1.0), (Batches{{"a", "b", "c", "d"}, {"e"}}));
}

std::string doc_of_boxes(const std::vector<std::pair<std::string, std::array<double, 4>>>& boxes) {
  std::string s = "{";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const auto& [k, b] = boxes[i];
    if (i) s += ",";
    s += "\"" + k + "\":{\"coordinates\":[" + std::to_string(b[0]) + "," + std::to_string(b[1]) + ",0," +
         std::to_string(b[2]) + "," + std::to_string(b[3]) + ",5]}";
  }
  return s + "}";
}

std::string manifest(std::string_view doc, std::uint64_t size, std::optional<double> halo) {
  auto b = bb::read_buildings(doc);
  EXPECT_TRUE(b.has_value()) << b.error();
  if (!b) return {};
  return bb::manifest_json(bb::batch_buildings(*b, size, halo), *b, halo.has_value());
}

TEST(BuildingBatch, BatchesByCountInDocumentOrder) {
  const std::string five = doc_of_boxes(
      {{"a", {0, 0, 1, 1}}, {"b", {1, 0, 2, 1}}, {"c", {2, 0, 3, 1}}, {"d", {3, 0, 4, 1}}, {"e", {4, 0, 5, 1}}});
  EXPECT_EQ(manifest(five, 2, std::nullopt), R"({"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":null})");
  EXPECT_EQ(manifest(five, 0, std::nullopt), R"({"batches":[["a"],["b"],["c"],["d"],["e"]],"occluder_sets":null})");
  EXPECT_EQ(manifest(five, ~std::uint64_t{0}, std::nullopt), R"({"batches":[["a","b","c","d","e"]],"occluder_sets":null})");
  EXPECT_EQ(manifest(R"({"z":{"coordinates":[0,0,0]},"a":{"coordinates":[0,0,0]},"z":{"coordinates":[1,1,1]}})", 1,
                     std::nullopt),
            R"({"batches":[["z"],["a"]],"occluder_sets":null})");
  EXPECT_EQ(manifest("{}", 4, std::nullopt), R"({"batches":[],"occluder_sets":null})");
  EXPECT_EQ(manifest("{}", 4, 1.0), R"({"batches":[],"occluder_sets":[]})");
}

TEST(BuildingBatch, Halos) {
  const std::string five = doc_of_boxes(
      {{"a", {0, 0, 1, 1}}, {"b", {1, 0, 2, 1}}, {"c", {2, 0, 3, 1}}, {"d", {3, 0, 4, 1}}, {"e", {10, 10, 11, 11}}});
  EXPECT_EQ(manifest(five, 2, 0.0),
            R"({"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":[["a","b","c"],["b","c","d"],["e"]]})");
  EXPECT_EQ(manifest(five, 2, 6.0),
            R"({"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":[["a","b","c","d"],["a","b","c","d"],["e"]]})");
  // Exactly reaching e's corner (10, 10) from the box (2..4, 0..1) grown by 9 counts as touching.
  EXPECT_EQ(manifest(five, 2, 9.0),
            R"({"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":[["a","b","c","d","e"],["a","b","c","d","e"],["a","b","c","d","e"]]})");
  EXPECT_EQ(manifest(five, 2, kNaN),
            R"({"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":[[],[],[]]})");
  // A negative halo shrinks the box: the batch (a, b) spans 0..2, shrunk by 0.75 to 0.75..1.25,
  // which touches a and b only; a box shrunk past itself touches nothing.
  EXPECT_EQ(manifest(five, 2, -0.75),
            R"({"batches":[["a","b"],["c","d"],["e"]],"occluder_sets":[["a","b"],["c","d"],["e"]]})");
  EXPECT_EQ(manifest(five, 5, -3.0), R"({"batches":[["a","b","c","d","e"]],"occluder_sets":[[]]})");

  auto b = bb::read_buildings(five);
  ASSERT_TRUE(b.has_value());
  auto full = bb::batch_buildings(*b, 3, std::nullopt);
  EXPECT_EQ(full[1].active, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(full[1].occluder_indices(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ((*b)->at(4).min_x, 10.0);
  EXPECT_EQ((*b)->at(4).max_y, 11.0);
}

TEST(BuildingBatch, Refusals) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const std::string tail =
      " values, which is not a whole number of triangles: the list is flat and re-tripled downstream, so a "
      "trailing remainder would be silently discarded";
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"{\"a\":{\"coordinates\":[0,0,0]}} x", "trailing characters at line 1 column 31"},
      {"{\"k\":[]}", "Building 'k': missing or non-sequence coordinates"},
      {"{\"k\":{\"coordinates\":{}}}", "Building 'k': missing or non-sequence coordinates"},
      {"{\"k\":{}}", "Building 'k': missing or non-sequence coordinates"},
      {"{\"k\":{\"coordinates\":[1,2,3,4]}}", "Building 'k': empty or invalid coordinates"},
      {"{\"k\":{\"coordinates\":[]}}", "Building 'k': empty or invalid coordinates"},
      {"{\"k\":{\"coordinates\":[1,2,\"3\"]}}", "Building 'k': empty or invalid coordinates"},
      {"{\"k\":{\"coordinates\":[1,2,3],\"indices\":\"x\"}}", "Building 'k': 'indices' is present but is not an array"},
      {"{\"k\":{\"coordinates\":[1,2,3],\"indices\":[0,0,0,0]}}", nullptr},
  };
  for (const Case& c : cases) {
    auto b = bb::read_buildings(c.doc);
    ASSERT_FALSE(b.has_value()) << c.doc;
    EXPECT_EQ(b.error(), c.message ? std::string(c.message) : "Building 'k': 'indices' has 4" + tail) << c.doc;
  }
  // Syntax is judged before any building: a later syntax fault wins over an earlier bad building.
  EXPECT_EQ(bb::read_buildings("{\"k\":[], \"j\":}").error(), "expected value at line 1 column 14");
  // A wire-index refusal carries the rule's own text after the building key.
  for (const char* idx : {"-1", "4294967296", "2.0", "\"1\"", "null"}) {
    auto b = bb::read_buildings(std::string("{\"q\":{\"coordinates\":[1,2,3],\"indices\":[0,") + idx + ",0]}}");
    ASSERT_FALSE(b.has_value()) << idx;
    EXPECT_EQ(b.error().rfind("Building 'q': ", 0), 0u) << b.error();
    EXPECT_NE(b.error().find(std::string(idx) == "4294967296" ? "4294967296" : "is not a wire index"), std::string::npos)
        << b.error();
  }
  EXPECT_TRUE(bb::read_buildings("{\"k\":{\"coordinates\":[1,2,3],\"indices\":null}}").has_value());
  EXPECT_TRUE(bb::read_buildings("{\"k\":{\"coordinates\":[1,2,3],\"indices\":[0,0,0]}}").has_value());
}

}  // namespace
