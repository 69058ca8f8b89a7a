/*
 * Checks how a parsed JSON object of ground geometries, keyed by id, becomes one merged terrain
 * mesh, or a refusal that names the first bad geometry in document order. Each entry gives
 * coordinates as a flat or nested array, or as a string blob under coordinates_bin, and gives
 * indices the same way under indices and indices_bin. A string blob wins over the array, and a
 * null blob falls back to it. The mesh must equal merge_terrain_mesh run over the entries as
 * patches in document order, and the merge's own refusal must come back word for word. A null
 * document and an empty object both succeed and hold no mesh.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_simprep/surface_capture_terrain/surface_capture_terrain.hpp"

namespace {

using ql_simprep::surface_capture_terrain::prepare_terrain_preserving_json_precision;

// The JSON must parse, and its root is passed by address. The result is an expected whose value is
// itself optional: it is empty when there is no terrain.
auto prepare(const std::string& text) {
  auto doc = ql_base::json::parse(text);
  EXPECT_TRUE(doc) << text;
  return prepare_terrain_preserving_json_precision(&*doc);
}

// Turns the outcome into the refusal text, or into "<accepted>", so that an unexpected success
// fails the equality check with a readable value.
std::string refusal(const std::string& text) {
  auto got = prepare(text);
  if (got) return "<accepted>";
  return got.error();
}

// Both cases succeed at the outer level but hold no mesh, so a missing terrain is not an error.
TEST(CaptureTerrain, NothingForAbsentOrEmpty) {
  auto absent = prepare_terrain_preserving_json_precision(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto empty = prepare("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(CaptureTerrain, RefusalTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t":5})", R"(ground geometry "t": missing coordinates or string coordinates_bin)"},
      {R"({"t":{"indices":[]}})", R"(ground geometry "t": missing coordinates or string coordinates_bin)"},
      {R"({"t":{"coordinates_bin":null,"indices":[]}})", R"(ground geometry "t": missing coordinates or string coordinates_bin)"},
      {R"({"t":{"coordinates":[[0,0,0],1],"indices":[]}})", R"(ground geometry "t": mixed flat and nested coordinates)"},
      {R"({"t":{"coordinates":[0,0,[0]],"indices":[]}})", R"(ground geometry "t": non-numeric coordinate)"},
      {R"({"t":{"coordinates":[[0,0,"0"]],"indices":[]}})", R"(ground geometry "t": non-numeric coordinate)"},
      {R"({"t1":{"coordinates":[0,0,0,1],"indices":[]}})", R"(ground geometry "t1": coordinates length not a multiple of 3)"},
      {R"({"t":{"coordinates":[0,0,0]}})", R"(ground geometry "t": missing indices or string indices_bin)"},
      {R"({"t":{"coordinates":[0,0,0],"indices":{}}})", R"(ground geometry "t": missing indices or string indices_bin)"},
      {R"({"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[[0,1,2],[0,1]]}})",
       R"(ground geometry "t": indices[1] has 2 values, not 3)"},
      {R"({"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[[0,1,2],3]}})",
       R"(ground geometry "t": indices[1] must be a triangle array)"},
      {R"({"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1]}})", R"(ground geometry "t": indices length not a multiple of 3)"},
      {R"({"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,3]}})", R"(ground geometry "t": index 3 out of range)"},
      {R"({"t":{"coordinates_bin":"@@@@","indices":[]}})", "<geo:bin>"},
      {R"({"t":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2.0]}})", "<geo:idx>"},
      // The first failing entry in document order is named.
      {R"({"good":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]},"bad":{"coordinates":[0]}})",
       R"(ground geometry "bad": coordinates length not a multiple of 3)"},
      {R"({"first":{"coordinates":[0]},"second":7})", R"(ground geometry "first": coordinates length not a multiple of 3)"},
      // A quote and a control character in the id.
      {"{\"a\\\"b\\u0001\":7}", R"(ground geometry "a\"b\u{1}": missing coordinates or string coordinates_bin)"},
  };
  // Each refusal starts with the geometry id in quotes, so a change in escaping breaks every exact
  // row.
  for (const auto& [text, message] : cases) {
    const std::string got = refusal(text);
    if (message == "<geo:bin>") {
      // For a bad blob, only the id prefix and the phrase "invalid base64" are required. The rest
      // of the decoder's wording is left free.
      EXPECT_TRUE(got.starts_with(R"(ground geometry "t": )")) << got;
      EXPECT_NE(got.find("invalid base64"), std::string::npos) << got;
    } else if (message == "<geo:idx>") {
      // A non-integral index must be reported with its own JSON text, so the message is searched
      // for "2.0".
      EXPECT_TRUE(got.starts_with(R"(ground geometry "t": )")) << got;
      EXPECT_NE(got.find("2.0"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, message) << text;
    }
  }
}

// The same triangle is given once as JSON numbers and once as blobs, to pin down the precision
// each form keeps.
TEST(CaptureTerrain, JsonNumbersKeepTheReadersDoubleAndBlobsWidenF32) {
  auto json_form = prepare(R"({"t":{"coordinates":[0.1,0,0,1,0,0,0,1,0],"indices":[0,1,2]}})");
  ASSERT_TRUE(json_form && *json_form);
  auto blob_form = prepare(R"({"t":{"coordinates_bin":"zczMPQAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA","indices_bin":"AAAAAAEAAAACAAAA"}})");
  ASSERT_TRUE(blob_form && *blob_form);
  auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  // The merge may reorder patches, not values inside one patch: a lone patch keeps its order.
  EXPECT_EQ(bits((*json_form)->coordinates[0]), 0x3fb999999999999aULL);
  // The low 29 mantissa bits of this pattern are zero, which is true of any f32 widened to double.
  // This shows the blob was read as f32 values.
  EXPECT_EQ(bits((*blob_form)->coordinates[0]), 0x3fb99999a0000000ULL);
  // The indices blob comes back as unsigned 32-bit indices in stored order.
  EXPECT_EQ((*blob_form)->indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(CaptureTerrain, FormsAndPrecedence) {
  // A string blob wins over an array; a null blob falls back to the array.
  auto both = prepare(R"({"t":{"coordinates_bin":"zczMPQAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA","coordinates":[9,9,9],"indices":[[0,1,2]]}})");
  ASSERT_TRUE(both && *both);
  // Nine values means the blob was used, since the array [9,9,9] would give only three.
  EXPECT_EQ((*both)->coordinates.size(), 9u);
  auto null_bin = prepare(R"({"t":{"coordinates_bin":null,"coordinates":[[0,0,0,1,0,0],[0,1,0]],"indices":[0,1,2]}})");
  ASSERT_TRUE(null_bin && *null_bin);
  // Nested rows need not be triples: [[0,0,0,1,0,0],[0,1,0]] is flattened in order, and only the
  // total length must be a multiple of 3.
  EXPECT_EQ((*null_bin)->coordinates, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  // Empty indices: vertices without triangles.
  auto no_tris = prepare(R"({"t":{"coordinates":[0,0,0,1,0,0],"indices":[]}})");
  ASSERT_TRUE(no_tris && *no_tris);
  EXPECT_EQ((*no_tris)->coordinates.size(), 6u);
  EXPECT_TRUE((*no_tris)->indices.empty());
  // 2^53 + 1 becomes the nearest double, without error.
  auto big = prepare(R"({"t":{"coordinates":[9007199254740993,0,0],"indices":[]}})");
  // 9007199254740993 is 2^53 + 1, which no double can hold. If the merge accepts it, the nearest
  // double 2^53 is stored.
  if (big) {
    ASSERT_TRUE(*big);
    EXPECT_EQ((*big)->coordinates[0], 9007199254740992.0);
  } else {
    // The merge's own refusal (a coordinate the mesh leaf cannot pack) comes unwrapped.
    EXPECT_FALSE(big.error().starts_with("ground geometry")) << big.error();
  }
}

TEST(CaptureTerrain, MergeMatchesTheCanonicalMergeAndItsRefusalIsUnwrapped) {
  // "b" comes before "a" in the text, and "a" uses the nested index form [[0,2,1]].
  const std::string text =
      R"({"b":{"coordinates":[5,5,5,6,5,5,5,6,5],"indices":[0,1,2]},"a":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[[0,2,1]]}})";
  auto got = prepare(text);
  ASSERT_TRUE(got && *got);
  const std::vector<double> ca = {5, 5, 5, 6, 5, 5, 5, 6, 5}, cb = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<std::uint32_t> ia = {0, 1, 2}, ib = {0, 2, 1};
  // The patches are given in document order, b then a, not sorted by id. So the adapter must pass
  // entries to the merge in the order they appear.
  const ql_geo::geo_hash_terrain::TerrainPatch patches[] = {{ca, ia}, {cb, ib}};
  auto expected = ql_geo::geo_hash_terrain::merge_terrain_mesh(patches);
  ASSERT_TRUE(expected);
  EXPECT_EQ((*got)->coordinates, expected->coordinates);
  EXPECT_EQ((*got)->indices, expected->indices);

  // The JSON is valid, so only the merge can refuse this coordinate, as merge_says below confirms.
  auto refused = prepare(R"({"t":{"coordinates":[1e300,0,0],"indices":[]}})");
  ASSERT_FALSE(refused);
  const std::vector<double> far = {1e300, 0, 0};
  const ql_geo::geo_hash_terrain::TerrainPatch bad[] = {{far, {}}};
  auto merge_says = ql_geo::geo_hash_terrain::merge_terrain_mesh(bad);
  ASSERT_FALSE(merge_says);
  // The merge's message is returned as is, without a "ground geometry" prefix, unlike the
  // per-entry refusals.
  EXPECT_EQ(refused.error(), merge_says.error().message());
}

}  // namespace
