// Ground-geometry rules, the document reader of prepared terrain, and slicing cases that the
// Python oracle does not reach (document-built entries, touching boxes, solids boxes).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/tiling/terrain/terrain.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"

namespace terrain_test {

using namespace ql_geo::tiling;
using ql_base::json::Value;
using terrain_prepare::PreparedMesh;
using terrain_prepare::TerrainSlicer;
using tiles::TileEntry;

// Parses a JSON fixture. A parse failure is recorded as a test failure and a default Value is
// returned, so the calling test keeps running and reports its own mismatches.
Value parse(const std::string& text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Runs each document through validate_terrain. A null message means the document must pass;
// otherwise the error only has to begin with the given text. So the last case checks only that the
// failure is blamed on 'b': 'ok', whose triangle repeats vertex 0, is accepted first.
TEST(TerrainRules, Table) {
  const struct {
    const char* doc;
    const char* message;  // nullptr: passes
  } cases[] = {
      {R"({"a":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2]}})", nullptr},
      {R"({})", nullptr},
      {R"({"a":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,3]}})",
       "Terrain 'a': index 3 out of range: the mesh has 3 vertices"},
      {R"({"a":{"coordinates":[[0,0,0],[1,0,0],[0,1,0]],"indices":[0,1,2]}})",
       "Terrain 'a': coordinates must contain only finite numbers"},
      {R"({"a":{"coordinates":[1,2],"indices":[0,1,2]}})",
       "Terrain 'a': coordinates has 2 values; require a non-empty list of xyz triples"},
      {R"({"a":{"coordinates":[],"indices":[0,1,2]}})",
       "Terrain 'a': coordinates has 0 values; require a non-empty list of xyz triples"},
      {R"({"a":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[]}})",
       "Terrain 'a': indices has 0 values; require a non-empty list of triangles"},
      {R"({"a":null})", "Terrain 'a': mesh must be an object"},
      {R"({"a":{"indices":[0,1,2]}})", "Terrain 'a': coordinates must be an array"},
      {R"({"a":{"coordinates":[0,0,0,1,0,0,0,1,0]}})", "Terrain 'a': indices must be an array"},
      {R"({"a":{"coordinates":[0,0,"0",1,0,0,0,1,0],"indices":[0,1,2]}})",
       "Terrain 'a': coordinates must contain only finite numbers"},
      {R"({"ok":{"coordinates":[0,0,0],"indices":[0,0,0]},"b":{"coordinates":[0,0,0],"indices":[0,-1,0]}})", "Terrain 'b': "},
  };
  // Nine flat values make three vertices, so valid indices are 0 to 2. Nested triples and the
  // string "0" both fail the finite-number rule, because only a flat numeric list is read.
  for (const auto& c : cases) {
    auto r = terrain::validate_terrain(parse(c.doc).as_object());
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << c.doc;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.doc;
    // rfind(prefix, 0) returns 0 only when the message starts with the prefix; any later match or
    // npos fails the check.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  // The wire-index text is passed on unchanged.
  auto r = terrain::validate_terrain(parse(R"({"a":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2.0]}})").as_object());
  // 2.0 equals a valid index, but it arrives as a JSON float and is refused for that reason alone.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Terrain 'a': a JSON float (2.0) is not a wire index", 0), 0u) << r.error().message();
  // invalid() is the formatter behind every prefix above: the mesh key in quotes, a colon, then
  // the message.
  EXPECT_EQ(terrain::invalid("k", "m").message(), "Terrain 'k': m");
}

TEST(TerrainPrepare, Numbers) {
  const double v[] = {1.5, NAN, -INFINITY, -0.0};
  // NaN and -INFINITY both become null, while -0.0 keeps its sign in the rendered text.
  EXPECT_EQ(ql_base::json::to_plain(terrain_prepare::numbers(v)), "[1.5,null,null,-0.0]");
}

TEST(TerrainPrepare, BoundsWithNaN) {
  PreparedMesh m;
  m.coordinates = {NAN, 1, 0, 2, 3, 0, 4, -1, 0};
  const std::uint32_t idx[] = {0, 1, 2, 1};  // an incomplete last triple is ignored
  // bounds reads whole index triples only, so four indices yield one triangle, with min and max
  // taken per axis over its three (x, y) pairs.
  PreparedMesh::bounds(m, idx);
  ASSERT_EQ(m.triangle_min.size(), 1u);
  // Vertex 0's NaN x leaves both x bounds NaN instead of being skipped.
  EXPECT_TRUE(std::isnan(m.triangle_min[0].first) && std::isnan(m.triangle_max[0].first));
  EXPECT_EQ(m.triangle_min[0].second, -1.0);
  // The y values 1, 3 and -1 give a minimum of -1 and a maximum of 3.
  EXPECT_EQ(m.triangle_max[0].second, 3.0);
}

TEST(TerrainPrepare, DocumentReader) {
  auto doc = parse(R"({
    "flat": {"name": "f", "coordinates": [0,0,0, 10,0,0, 0,10,0], "indices": [0,1,2]},
    "nested": {"coordinates": [[0,0,0],[10,0,0],[0,10,0]], "indices": [[0,1,2]]},
    "ragged": {"coordinates": [[0,0,0],[10,0]], "indices": [0,1,2]},
    "bad_idx": {"coordinates": [0,0,0, 10,0,0, 0,10,0], "indices": [0,1,5], "k": 1},
    "no_idx": {"coordinates": [0,0,0]},
    "text": "hello",
    "blobs": {"coordinates": [0,0,0, 10,0,0, 0,10,0], "indices": [0,1,2], "coordinates_bin": "AAAA",
              "coordinates_bin_encoding": "deflate", "indices_bin": "AAAA", "indices_bin_encoding": "raw", "h": 2}
  })");
  // One mesh is kept per document entry, in document order, including entries that fail to read.
  const auto s = TerrainSlicer::from_document(doc.as_object());
  const auto& m = s.meshes();
  // Seven entries give seven meshes, even though ragged, bad_idx, no_idx and text produce no
  // usable triangles.
  ASSERT_EQ(m.size(), 7u);
  EXPECT_TRUE(m[0].indices.has_value());
  // Keys other than coordinates and indices are carried as siblings. A mesh that reads keeps no
  // source value.
  EXPECT_EQ(ql_base::json::to_plain(Value(m[0].siblings)), R"({"name":"f"})");
  EXPECT_TRUE(m[0].source.is_null());
  EXPECT_TRUE(m[1].indices.has_value());
  // Nested triples flatten to the same nine values as the flat form.
  EXPECT_EQ(m[1].coordinates, m[0].coordinates);
  EXPECT_FALSE(m[2].indices.has_value());
  EXPECT_TRUE(m[2].coordinates.empty());
  // Ragged coordinates read as nothing, so the original object is kept as source.
  EXPECT_TRUE(m[2].source.is_object());
  EXPECT_FALSE(m[3].indices.has_value());
  // bad_idx reads its nine coordinates, but index 5 is out of range for three vertices, so no
  // indices are kept.
  EXPECT_EQ(m[3].coordinates.size(), 9u);
  EXPECT_FALSE(m[4].indices.has_value());
  // A non-object entry survives as its raw source value.
  EXPECT_EQ(m[5].source.as_string(), "hello");
  // Blobs never travel beside re-anchored geometry.
  EXPECT_TRUE(m[6].indices.has_value());
  // The *_bin and *_bin_encoding keys are dropped from the siblings; only "h" remains.
  EXPECT_EQ(ql_base::json::to_plain(Value(m[6].siblings)), R"({"h":2})");

  // Slices one tile, (0, 0), with the wind preset, no margin, no solids box and no final option.
  auto sliced = s.slice(std::vector<TileEntry>{{0, 0, "t"}}, config::kWindPreset, std::nullopt,
                        std::vector<std::optional<std::array<double, 4>>>{std::nullopt}, std::nullopt);
  ASSERT_TRUE(sliced.has_value());
  const auto& t = sliced->tiles[0];
  ASSERT_EQ(t.size(), 7u);
  EXPECT_TRUE(t[0].whole);
  // The input x of 0 comes out as 128 once the mesh is moved into the tile's frame under the wind
  // preset.
  EXPECT_EQ(t[0].coordinates[0], 128.0);
  // A document entry whose indices did not read: moved coordinates, its own indices last.
  EXPECT_EQ(ql_base::json::to_plain(Value(t[3].siblings)), R"({"k":1,"indices":[0,1,5]})");
  EXPECT_EQ(t[3].coordinates.size(), 9u);
  // The entry is rebuilt from moved geometry, not copied, so it has no verbatim value.
  EXPECT_FALSE(t[3].verbatim.has_value());
  // No coordinates: the whole value verbatim.
  EXPECT_EQ(ql_base::json::to_plain(*t[2].verbatim), R"({"coordinates":[[0,0,0],[10,0]],"indices":[0,1,2]})");
  EXPECT_EQ(ql_base::json::to_plain(*t[5].verbatim), R"("hello")");
  EXPECT_EQ(ql_base::json::to_plain(Value(t[6].siblings)), R"({"h":2})");
  // The blob entry's coordinates equal flat's, so both translate to the same values.
  EXPECT_EQ(t[6].coordinates, t[0].coordinates);
}

// Renders a number with the library's own formatter, so fixture text matches how numbers are
// written elsewhere.
std::string num(double x) {
  std::string s;
  ql_base::numtext::push_rendered(s, x);
  return s;
}

// Builds a one-triangle slicer whose x extent is [x0, x1] and whose y extent is [0, 1]. Tests move
// x1 onto, or just past, a box edge.
TerrainSlicer one_triangle(double x0, double x1) {
  return TerrainSlicer::from_document(parse("{\"a\":{\"coordinates\":[" + num(x0) + ",0,0," + num(x1) + ",0,0," +
                                            num(x0) + ",1,0],\"indices\":[0,1,2]}}")
                                          .as_object());
}

TEST(TerrainSlice, TouchingBoxesAndSolids) {
  // Wind preset, tile (0, 0): slice box [-148, -148, 404, 404]; tile (0, 9) far east, for fallback.
  const std::vector<TileEntry> tiles = {{0, 0, "a"}, {0, 9, "far"}};
  const std::vector<std::optional<std::array<double, 4>>> none = {std::nullopt, std::nullopt};
  // The triangle's east end, -148, lies exactly on the box's west edge. Touching counts as
  // overlap: tile 'a' takes the mesh whole, and only the far tile falls back.
  auto touch = one_triangle(-200, -148).slice(tiles, config::kWindPreset, std::nullopt, none, std::nullopt);
  ASSERT_TRUE(touch.has_value());
  EXPECT_EQ(touch->tiles[0].size(), 1u);
  EXPECT_TRUE(touch->tiles[0][0].whole);
  EXPECT_EQ(touch->fallback_tile_ids, std::vector<std::string>{"far"});
  // One ulp west of -148 the boxes no longer touch, so both tiles list as fallback.
  auto apart = one_triangle(-200, std::nextafter(-148.0, -INFINITY))
                   .slice(tiles, config::kWindPreset, std::nullopt, none, std::nullopt);
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->fallback_tile_ids, (std::vector<std::string>{"a", "far"}));
  // A solids box [-300, 10, 50, 700] widens the west edge to -320.
  const std::vector<std::optional<std::array<double, 4>>> solids = {std::array<double, 4>{-300, 10, 50, 700},
                                                                      std::nullopt};
  // With the widened edge, x1 = -320 touches and keeps tile 'a' covered; -320.5 leaves it out.
  auto wide = one_triangle(-330, -320).slice(tiles, config::kWindPreset, std::nullopt, solids, std::nullopt);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->fallback_tile_ids, std::vector<std::string>{"far"});
  auto wide_out = one_triangle(-330, -320.5).slice(tiles, config::kWindPreset, std::nullopt, solids, std::nullopt);
  EXPECT_EQ(wide_out->fallback_tile_ids, (std::vector<std::string>{"a", "far"}));
  // The other preset reaches 148 m; a margin of 200 m reaches 220 m, one of 50 m leaves 148 m.
  const std::vector<TileEntry> one = {{0, 0, "a"}, {0, 9, "far"}};
  // Each pair gives the west reach for a margin: a triangle ending exactly there is in, and one
  // ending 0.5 m further west is out. Margins 0 and 50 both reach -148.
  for (auto [margin, edge] : {std::pair{0.0, -148.0}, {50.0, -148.0}, {200.0, -220.0}}) {
    auto in = one_triangle(-400, edge).slice(one, config::kOtherPreset, margin, none, std::nullopt);
    auto out = one_triangle(-400, edge - 0.5).slice(one, config::kOtherPreset, margin, none, std::nullopt);
    EXPECT_EQ(in->fallback_tile_ids, std::vector<std::string>{"far"}) << margin;
    EXPECT_EQ(out->fallback_tile_ids, (std::vector<std::string>{"a", "far"})) << margin;
  }
}

TEST(TerrainSlice, TranslationKeepsBits) {
  // The other preset's tile (0, 0) has x_sw = y_sw = 0: x and y are copied bit for bit.
  auto s = TerrainSlicer::from_document(
      parse(R"({"a":{"coordinates":[-0.0,-0.0,-0.0, 10,0,0, 0,10,0],"indices":[0,1,2]}})").as_object());
  auto r = s.slice(std::vector<TileEntry>{{0, 0, "a"}}, config::kOtherPreset, std::nullopt,
                   std::vector<std::optional<std::array<double, 4>>>{std::nullopt}, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // Under IEEE rounding, -0.0 + 0.0 gives +0.0, so a kept sign bit shows no offset was added to x
  // or y.
  EXPECT_TRUE(std::signbit(r->tiles[0][0].coordinates[0]));
  EXPECT_TRUE(std::signbit(r->tiles[0][0].coordinates[1]));
  // A slicer of pass-through entries alone never produces fallback tiles.
  auto p = TerrainSlicer::from_document(parse(R"({"a":{"coordinates":[1,2]},"b":5})").as_object());
  auto q = p.slice(std::vector<TileEntry>{{0, 0, "a"}}, config::kOtherPreset, std::nullopt,
                   std::vector<std::optional<std::array<double, 4>>>{std::nullopt}, std::nullopt);
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->fallback_tile_ids.empty());
  // Both pass-through entries still appear in the tile, and with no real mesh there is nothing to
  // compare against, so no tile falls back.
  EXPECT_EQ(q->tiles[0].size(), 2u);
}

}  // namespace terrain_test
