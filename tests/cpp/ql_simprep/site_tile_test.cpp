/*
 * Checks the site tile helpers on small hand-built meshes: the ground triangle cap, the tile
 * centre formula, what an empty tile encodes to, attribute canonicalisation, and how facade
 * selection and the negative-zero pass treat memoised leaf pointers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ql_simprep/site_artifacts/facade.hpp"
#include "ql_simprep/site_artifacts/tile.hpp"

namespace {

namespace sa = ql_simprep::site_artifacts;
using ql_geo::tiling::site_assign::layers::LeafCell;
using ql_geo::tiling::site_assign::layers::TileGeometry;
using ql_geo::tiling::site_assign::layers::TileMesh;

// Builds a mesh from an id, a flat x,y,z list and optional indices, leaving every other field at
// its default.
TileMesh tile_mesh(std::string_view id, std::vector<double> xyz, std::optional<std::vector<std::uint32_t>> idx) {
  TileMesh m;
  m.id = id;
  m.coordinates = std::move(xyz);
  m.indices = std::move(idx);
  return m;
}

// Triangles are counted per mesh as whole index triples: 7 indices give 2 and absent indices 0, so
// a, b and c total 2 + 0 + 499998 = 500000, exactly the cap, and the one triangle of d makes
// 500001, which is refused.
TEST(SiteTile, GroundCapCountsWholeTriangles) {
  std::vector<TileMesh> ground;
  ground.push_back(tile_mesh("a", {0, 0, 0}, std::vector<std::uint32_t>(7, 0)));  // 2 triangles
  ground.push_back(tile_mesh("b", {0, 0, 0}, std::nullopt));                      // none
  ground.push_back(tile_mesh("c", {0, 0, 0}, std::vector<std::uint32_t>(3 * 499998, 0)));
  EXPECT_TRUE(sa::terrain_cap::check_ground(ground));
  ground.push_back(tile_mesh("d", {0, 0, 0}, std::vector<std::uint32_t>(3, 0)));
  auto refused = sa::terrain_cap::check_ground(ground);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ground_geometry has 500001 triangles, exceeding the 500000 cap");
}

// The centre lies index plus one half tiles from the given longitude and latitude: column 4 gives
// 4.5 tile sizes east and row 3 gives 3.5 north. The expected values repeat the code's operation
// order so that the exact comparison holds bit for bit.
TEST(SiteTile, CentreFollowsTheOperationOrder) {
  const sa::Centre c = sa::tile_centre(13.4, 52.5, 3, 4, 256.0);
  EXPECT_EQ(c.longitude, 13.4 + 4.5 * 256.0 / (6371000.0 * std::cos(52.5 * 0.017453292519943295)) * 57.29577951308232);
  EXPECT_EQ(c.latitude, 52.5 + 3.5 * 256.0 / 6371000.0 * 57.29577951308232);
}

// A default tile has no geometry groups, so its input, mask and hashes are all empty, and building
// the artifact is refused with the tile id in the text.
TEST(SiteTile, AllAbsentTileHasNothingToEncode) {
  TileGeometry tile;
  auto input = sa::tile_input(tile, false, false, 0, 0);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->input.groups.empty());
  EXPECT_TRUE(input->input.sources.empty());
  EXPECT_EQ(sa::presence_mask(tile), 0);
  const auto hashes = tile.mesh_group_hashes();
  EXPECT_EQ(hashes[0], "");
  EXPECT_EQ(hashes[1], "");
  auto step = sa::tile_artifact(tile, "t0", {0, 0}, false, {1 << 20, 10, 0, 16384});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "tile t0: geometry document has no supported geometry groups");
}

// Without the flag, attributes keep their insertion order and number kinds; with it, keys are
// sorted and the whole number 1.0 becomes an unsigned integer.
TEST(SiteTile, CanonicalAttributesWithTheShapeFlag) {
  namespace json = ql_base::json;
  json::Object entry{{"b", json::Value(1.0)}, {"a", json::Value(std::uint64_t{2})}};
  TileGeometry tile;
  tile.geometries.emplace();
  TileMesh m = tile_mesh("m", {0, 0, 0, 1, 0, 0, 0, 1, 0}, std::vector<std::uint32_t>{0, 1, 2});
  // The tile keeps only a pointer to entry, which must outlive both inputs.
  m.entry = &entry;
  tile.geometries->push_back(m);
  auto plain = sa::tile_input(tile, false, false, 0, 0);
  auto canonical = sa::tile_input(tile, false, true, 0, 0);
  ASSERT_TRUE(plain && canonical);
  const auto& pa = plain->input.groups[0].second[0].attributes.as_object();
  const auto& ca = canonical->input.groups[0].second[0].attributes.as_object();
  EXPECT_EQ(pa[0].key, "b");
  EXPECT_TRUE(pa[0].value.kind() == json::Kind::F64);
  EXPECT_EQ(ca[0].key, "a");
  EXPECT_EQ(ca[1].key, "b");
  EXPECT_TRUE(ca[1].value.kind() == json::Kind::U64);
}

// positive_zeros rewrites -0.0 to +0.0 and clears the leaf pointer of only the mesh it changed,
// since that memo no longer matches its coordinates; the unchanged context mesh keeps its leaf.
TEST(FacadeFrame, NegativeZeroForgetsTheMemoisedLeaf) {
  LeafCell cell, other;
  sa::facade::TileMeshes tile;
  TileMesh m = tile_mesh("b", {-0.0, 0, 0, 1, 0, 0, 0, 1, 0}, std::vector<std::uint32_t>{0, 1, 2});
  m.leaf = &cell;
  tile.geometries.push_back(m);
  TileMesh n = tile_mesh("c", {0.0, 0, 0, 1, 0, 0, 0, 1, 0}, std::vector<std::uint32_t>{0, 1, 2});
  n.leaf = &other;
  tile.context_geometry.push_back(n);
  TileGeometry job = sa::facade::select(tile, std::nullopt, std::nullopt, {"b"});
  ASSERT_EQ(job.geometries->size(), 1u);
  EXPECT_EQ((*job.geometries)[0].leaf, &cell);
  // Works on a copy, so job still holds the original leaf when it is passed to selected_frame
  // below.
  TileGeometry zeroed = job;
  sa::facade::positive_zeros(zeroed);
  EXPECT_EQ((*zeroed.geometries)[0].leaf, nullptr);
  EXPECT_FALSE(std::signbit((*zeroed.geometries)[0].coordinates[0]));
  EXPECT_EQ((*zeroed.context_geometry)[0].leaf, &other);
  // The hash of the changed mesh is that of +0.0, not the site's memo.
  TileGeometry plain = zeroed;
  (*plain.geometries)[0].coordinates[0] = 0.0;
  EXPECT_EQ(zeroed.mesh_group_hashes(), plain.mesh_group_hashes());
  auto frame = sa::facade::selected_frame(std::move(job), "t", false, {0, 0}, {1 << 20, 10, 0, 16384});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->target_ids, std::vector<std::string>{"b"});
}

}  // namespace
