// The site build: the terrain slice cache of a shared handle, the documents kept without the
// packed geometry, the per-tile layers and the leaf-hash cells.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_simprep/site_handle/artifacts/artifacts.hpp"
#include "ql_simprep/site_handle/site_handle.hpp"

namespace {

using namespace ql_simprep::site_handle;
using ql_geo::tiling::site_assign::PackedGroup;
namespace json = ql_base::json;

// The site origin, passed both to SiteAssignment::build and to the artifact encoder.
constexpr double kLon = 8.54, kLat = 47.37;

// One triangle per entry at (x, y); an entry with an empty span when `x` is NaN.
PackedGroup group(const std::vector<std::pair<std::string, double>>& entries) {
  PackedGroup g;
  g.offsets.push_back(0);
  for (const auto& [id, x] : entries) {
    g.ids.push_back(id);
    // A NaN x pushes no coordinates, so that entry's offset repeats. For example,
    // {"a",100},{"e",NaN} gives offsets {0,9,9}, and "e" has an empty span.
    if (!std::isnan(x))
      for (double v : {x, 10.0, 0.0, x + 5, 10.0, 0.0, x, 15.0, 3.0}) g.coordinates.push_back(v);
    g.offsets.push_back(g.coordinates.size());
  }
  return g;
}

// Two tiles, at (0,0) and (0,1). Error texts below quote this count of 2.
const std::vector<TileEntry> kTiles = {{0, 0, "t0"}, {0, 1, "t1"}};

// The default context is an empty group whose offsets hold only the leading 0.
SiteAssignment assignment(PackedGroup buildings, PackedGroup context = PackedGroup{{}, {}, {0}}) {
  auto a = SiteAssignment::build(kTiles, 512, 768, 512, kLon, kLat, std::move(buildings), std::move(context));
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
  return std::move(*a);
}

IdMap id_map(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return IdMap(std::move(v->as_object()));
}

const json::Value kPolygon = *json::parse(
    R"({"type":"Polygon","coordinates":[[[8.54,47.37],[8.56,47.37],[8.56,47.38],[8.54,47.38],[8.54,47.37]]]})");

// Buildings are fixed at a (x=100) and b (x=600). Only the terrain handle, the context margin and
// the documents vary between calls.
std::expected<Site, std::string> build_with(SiteTerrain* terrain, std::optional<double> margin,
                                            SiteDocuments documents = {}) {
  return Site::build(assignment(group({{"a", 100}, {"b", 600}})), kTiles, site_config(512, 768, 512),
                     std::move(documents), kPolygon, margin, std::nullopt, std::nullopt, terrain);
}

// One quad split into two triangles, spanning x -200..1500 and y -200..600, with z rising from 1
// to 2.
constexpr std::string_view kTerrain =
    R"({"g":{"coordinates":[-200,-200,1,1500,-200,1,1500,600,2,-200,600,2],"indices":[0,1,2,0,2,3]}})";

TEST(SiteBuild, SharedTerrainHandleSlicesOncePerKey) {
  auto handle = *SiteTerrain::from_document(kTerrain);
  auto first = build_with(handle.get(), 5.0);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = build_with(handle.get(), 5.0);
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(first->layers.terrain, nullptr);
  // Equal pointers show the second build reused the slice cached under the margin 5.0.
  EXPECT_EQ(first->layers.terrain.get(), second->layers.terrain.get());  // the cached slice, shared

  // A changed margin (or none at all) is another key: sliced anew, replacing the cache.
  auto changed = build_with(handle.get(), 6.0);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->layers.terrain.get(), first->layers.terrain.get());
  auto none = build_with(handle.get(), std::nullopt);
  ASSERT_TRUE(none.has_value());
  // No margin at all is a key distinct from 6.0, so this build slices again.
  EXPECT_NE(none->layers.terrain.get(), changed->layers.terrain.get());
  auto again = build_with(handle.get(), std::nullopt);
  // Repeating the nullopt key hits the cache it just filled.
  EXPECT_EQ(again->layers.terrain.get(), none->layers.terrain.get());
}

TEST(SiteBuild, RefusedMarginLeavesTheCacheAsItWas) {
  auto handle = *SiteTerrain::from_document(kTerrain);
  auto cached = build_with(handle.get(), 2.0);
  ASSERT_TRUE(cached.has_value());
  // Negative, NaN and infinite margins each fail with the same message prefix, before any slicing.
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto refused = build_with(handle.get(), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Terrain 'terrain_context_margin_m': must be a finite, non-negative"))
        << refused.error();
  }
  auto after = build_with(handle.get(), 2.0);
  ASSERT_TRUE(after.has_value());
  // The refused builds did not evict or replace the slice cached for 2.0.
  EXPECT_EQ(after->layers.terrain.get(), cached->layers.terrain.get());
}

TEST(SiteBuild, NaNMarginNeverHitsTheCache) {
  // A NaN key never equals itself, so it cannot reuse a slice; and it is refused anyway.
  auto handle = *SiteTerrain::from_document(kTerrain);
  EXPECT_FALSE(build_with(handle.get(), std::numeric_limits<double>::quiet_NaN()).has_value());
}

TEST(SiteBuild, HandleThatCouldNotPrepareItsTerrainRefuses) {
  // A single vertex with empty indices. The handle is still created, but it records a failure text
  // in invalid().
  auto handle = *SiteTerrain::from_document(R"({"g":{"coordinates":[0,0,0],"indices":[]}})");
  ASSERT_TRUE(handle->invalid().has_value());
  auto refused = build_with(handle.get(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  // Build returns the handle's stored failure text unchanged.
  EXPECT_EQ(refused.error(), *handle->invalid());
}

// Terrain given as a document rather than a handle: it is sliced into layers.terrain and then
// removed from the kept documents.
TEST(SiteBuild, TerrainDocumentIsSlicedAndDropped) {
  SiteDocuments documents;
  documents.ground_geometry = std::move(json::parse(kTerrain)->as_object());
  auto site = build_with(nullptr, std::nullopt, std::move(documents));
  ASSERT_TRUE(site.has_value()) << site.error();
  EXPECT_NE(site->layers.terrain, nullptr);
  EXPECT_FALSE(site->documents.ground_geometry.has_value());
}

TEST(SiteBuild, KeptDocumentsLoseOnlyThePackedGeometry) {
  SiteDocuments documents;
  documents.geometries = id_map(
      R"({"a":{"coordinates":[100,10,0,105,10,0,100,15,3],"properties":{"h":1},"indices":[0,1,2],"z":2},)"
      R"("e":{"coordinates":[1,2,3],"indices":[0,0,0]},"x":{"coordinates":[9]},"b":{"indices":[0,1,2],"coordinates":[600,10,0,605,10,0,600,15,3]}})");
  auto site = Site::build(assignment(group({{"a", 100}, {"e", NAN}, {"b", 600}})), kTiles, site_config(512, 768, 512),
                          std::move(documents), kPolygon, std::nullopt, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(site.has_value()) << site.error();
  ASSERT_TRUE(site->documents.geometries.has_value());
  // Packed members a and b lose their coordinates and indices but keep their other keys in source
  // order. "e", whose packed span is empty, keeps both lists. "x", absent from the packed group,
  // is untouched.
  EXPECT_EQ(json::to_plain(json::Value(json::Object(site->documents.geometries->members()))),
            R"({"a":{"properties":{"h":1},"z":2},"e":{"coordinates":[1,2,3],"indices":[0,0,0]},)"
            R"("x":{"coordinates":[9]},"b":{}})");
  ASSERT_TRUE(site->layers.geometry_texts.has_value());
  // One mesh text for each packed id: a, e and b.
  EXPECT_EQ(site->layers.geometry_texts->meshes.size(), 3u);
  // No context document was given, so there are no context texts.
  EXPECT_FALSE(site->layers.context_texts.has_value());
  // One unset cell per tile member; none for the absent context group.
  ASSERT_EQ(site->layers.leaf_memo.geometry_leaves.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(site->layers.leaf_memo.geometry_leaves[t].size(), site->assignment.members[t].size());
    for (const auto& cell : site->layers.leaf_memo.geometry_leaves[t]) EXPECT_EQ(cell.get(), nullptr);
  }
  EXPECT_TRUE(site->layers.leaf_memo.context_leaves.empty());
}

TEST(SiteBuild, ReaderRefusalAndPreparationFailure) {
  // A refused read passed in as MeshGroupRead comes back from build as the error, word for word.
  auto refused = Site::build(assignment(group({{"a", 100}})), kTiles, site_config(512, 768, 512), {}, kPolygon,
                             std::nullopt, MeshGroupRead(std::unexpected(std::string("refused"))), std::nullopt,
                             nullptr);
  EXPECT_EQ(refused.error(), "refused");
  SiteDocuments documents;
  documents.context_geometry = id_map(R"({"c1":{"coordinates":[1,2,3]}})");
  auto missing = Site::build(assignment(group({{"a", 100}}), group({{"c1", 50}, {"c\"2", 70}})), kTiles,
                             site_config(512, 768, 512), std::move(documents), kPolygon, std::nullopt, std::nullopt,
                             std::nullopt, nullptr);
  // The packed context group names c"2, which the document lacks. The id is quoted in JSON form
  // with its quote escaped.
  EXPECT_EQ(missing.error(), R"(context-geometry: the packed site names "c\"2" but the group does not hold it)");
}

TEST(SiteBuild, TileListMustMatchTheAssignment) {
  auto site = Site::build(assignment(group({})), {{0, 0, "t0"}}, site_config(512, 768, 512), {}, kPolygon,
                          std::nullopt, std::nullopt, std::nullopt, nullptr);
  // The assignment covers 2 tiles but only 1 TileEntry is passed, so build refuses before
  // layering.
  EXPECT_EQ(site.error(), "the layers need the 2 tiles the site was assigned over, got 1");
}

TEST(SiteBuild, LayersPerTileInTileOrder) {
  SiteDocuments documents;
  documents.vegetation = std::move(json::parse(
      R"({"v1":{"type":"Feature","geometry":{"type":"Point","coordinates":[8.5405,47.3705]}}})")->as_object());
  documents.ground_materials = std::move(json::parse(
      R"({"asphalt":{"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
      R"("geometry":{"type":"Polygon","coordinates":[[[8.5402,47.3702],[8.5404,47.3702],[8.5404,47.3704],[8.5402,47.3702]]]}}]}})")
                                           ->as_object());
  auto site = build_with(nullptr, std::nullopt, std::move(documents));
  ASSERT_TRUE(site.has_value()) << site.error();
  ASSERT_TRUE(site->layers.vegetation_entries.has_value());
  ASSERT_EQ(site->layers.vegetation_entries->size(), 2u);
  // The vegetation point at (8.5405, 47.3705) lands in tile 0 only. Tile 1 still gets an entry
  // list, which is empty.
  EXPECT_EQ((*site->layers.vegetation_entries)[0].entries.size(), 1u);
  EXPECT_EQ((*site->layers.vegetation_entries)[0].entries[0].entry_key, "v1");
  EXPECT_TRUE((*site->layers.vegetation_entries)[1].entries.empty());
  ASSERT_TRUE(site->layers.ground_material_entries.has_value());
  const auto& ground = *site->layers.ground_material_entries;
  ASSERT_EQ(ground.size(), 2u);
  ASSERT_EQ(ground[0].entries.size(), 1u);
  EXPECT_EQ(ground[0].entries[0].entry_key, "asphalt");
  // A tile holding ground-material entries gets a 64-character layer hash; tile 1, with none, gets
  // an empty hash.
  EXPECT_EQ(ground[0].layer_hash.size(), 64u);
  EXPECT_TRUE(ground[1].entries.empty());
  EXPECT_TRUE(ground[1].layer_hash.empty());
  // Once they are split into per-tile layers, both source documents are dropped from the kept
  // documents.
  EXPECT_FALSE(site->documents.vegetation.has_value());
  EXPECT_FALSE(site->documents.ground_materials.has_value());
}

TEST(SiteBuild, ParseGroup) {
  // An absent text is accepted and yields an empty optional rather than an error.
  EXPECT_FALSE(parse_group(std::nullopt, "vegetation")->has_value());
  EXPECT_EQ(parse_group("[]", "vegetation").error(), "vegetation must be a JSON object");
  // Parse errors carry the group name and the reader's line and column.
  EXPECT_EQ(parse_group("{x", "vegetation").error(), "vegetation: key must be a string at line 1 column 2");
  // Member order follows the text, not key order: "b" stays first.
  EXPECT_EQ((*parse_group(R"({"b":1,"a":2})", "v"))->front().key, "b");
}

// ---------------------------------------------------------------------------------------------
// Tile queries

Site plain_site(PackedGroup buildings) {
  // Builds with no documents, no margin and no terrain, so only the packed buildings shape the
  // site.
  auto site = Site::build(assignment(std::move(buildings)), kTiles, site_config(512, 768, 512), {}, kPolygon,
                          std::nullopt, std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(site.has_value());
  return std::move(*site);
}

TEST(SiteTileCoords, TrailingPartialVertexIsDroppedAndCounted) {
  // Such a span has no box and never becomes a member through the assignment; the re-anchoring
  // step still writes only whole vertices.
  PackedGroup g = group({{"a", 100}});
  // Ten values, which is three whole vertices and one stray value. The entry is appended after
  // "a", so its index is 1.
  g.ids.push_back("ragged");
  for (int i = 0; i < 10; ++i) g.coordinates.push_back(i);
  g.offsets.push_back(g.coordinates.size());
  Site site = plain_site(std::move(g));
  // Forces the ragged entry into tile 0 by hand, since the assignment itself never makes it a
  // member.
  site.assignment.members[0].push_back(1);
  auto frame = site.assignment.frames[0];
  auto coords = site.tile_coords(0);
  ASSERT_TRUE(coords.has_value());
  // The ragged span is cut from 10 values to 9, so both spans are 9 long and the stray 10th value
  // is not written.
  EXPECT_EQ(coords->offsets, (std::vector<std::uint64_t>{0, 9, 18}));
  ASSERT_EQ(coords->coordinates.size(), 18u);
  // The first ragged vertex's x goes through the frame's scale and dx.
  EXPECT_EQ(coords->coordinates[9], 0.0 * frame.scale + frame.dx);
  // The third vertex's z, source value 8, comes through unchanged.
  EXPECT_EQ(coords->coordinates[17], 8.0);
}

TEST(SiteTileCoords, SkipsOnlyExactIdentitiesAndAppliesNaN) {
  Site site = plain_site(group({{"a", -0.0}}));
  auto& frame = site.assignment.frames[0];
  frame.scale = 1.0;
  // With scale 1 and both offsets equal to zero, the transform counts as an identity and is
  // skipped, so x keeps its negative-zero sign.
  frame.dx = -0.0;  // equal to 0: skipped, the sign of x stays
  frame.dy = 0.0;
  auto same = site.tile_coords(0);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(std::signbit(same->coordinates[0]));
  // A NaN scale is applied rather than skipped: x turns NaN while y stays at 10.0.
  frame.scale = std::numeric_limits<double>::quiet_NaN();
  auto nan = site.tile_coords(0);
  EXPECT_TRUE(std::isnan(nan->coordinates[0]));
  EXPECT_EQ(nan->coordinates[1], 10.0);
  // Index 2 equals the tile count, so it is refused with the count in the text.
  EXPECT_EQ(site.tile_coords(2).error(), "tile index 2 is outside the 2 tiles");
}

TEST(SiteTileIds, NonFiniteBoundIsNull) {
  Site site = plain_site(group({{"a", 100}}));
  // Non-finite bounds are written as null. Negative zero keeps its sign, and 10 is written with a
  // decimal point.
  site.assignment.solids[0] = ql_geo::tiling::site_assign::Box{std::numeric_limits<double>::quiet_NaN(), 10.0,
                                                               std::numeric_limits<double>::infinity(), -0.0};
  EXPECT_EQ(*site.tile_ids_document(0),
            R"({"tile_id":"t0","members":["a"],"core":["a"],"shrink_band":[],"demoted":[],"context":[],)"
            R"("solids_bbox":[null,10.0,null,-0.0]})");
}

TEST(SiteIdentity, EqualsTheTileGeometryRoute) {
  // Every group present: buildings (one without indices), context entries, terrain, vegetation
  // and ground materials; the identity of each tile equals the masks and hashes of its geometry.
  SiteDocuments documents;
  documents.geometries = id_map(R"({"a":{"coordinates":[],"indices":[0,1,2]},"b":{"k":1},"c":{"indices":[0,2,1]}})");
  documents.context_geometry = id_map(R"({"x":{"indices":[0,1,2]},"y":{"indices":[2,1,0]}})");
  documents.ground_geometry = std::move(json::parse(kTerrain)->as_object());
  documents.vegetation = std::move(json::parse(
      R"({"v1":{"type":"Feature","geometry":{"type":"Point","coordinates":[8.5405,47.3705]}}})")->as_object());
  auto built = Site::build(assignment(group({{"a", 100}, {"b", 600}, {"c", 120}}), group({{"x", 300}, {"y", 700}})),
                           kTiles, site_config(512, 768, 512), std::move(documents), kPolygon, std::nullopt,
                           std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error();
  const Site& site = *built;
  // The first pass computes and fills the leaf cells. The second reads the memoised cells, and
  // both must agree with the direct route.
  for (int pass = 0; pass < 2; ++pass) {  // fresh leaves, then the memoised ones
    auto identity = site.identity(0, 2);
    ASSERT_TRUE(identity.has_value()) << identity.error();
    for (std::size_t t = 0; t < 2; ++t) {
      auto g = ql_geo::tiling::site_assign::layers::tile_geometry_inner(
          site.assignment, t, site.layers, &*site.documents.geometries, &*site.documents.context_geometry,
          ql_geo::tiling::site_assign::layers::GeometrySelector::All);
      ASSERT_TRUE(g.has_value());
      // Presence bits: 1 for building geometries, 2 for context, 4 for ground and 8 for
      // vegetation, counted only when the group is non-empty.
      int mask = 0;
      if (g->geometries && !g->geometries->empty()) mask |= 1;
      if (g->context_geometry && !g->context_geometry->empty()) mask |= 2;
      if (g->ground_geometry && !g->ground_geometry->empty()) mask |= 4;
      if (g->vegetation && !g->vegetation->tile_entries()->entries.empty()) mask |= 8;
      EXPECT_EQ(static_cast<unsigned char>(identity->present[t]), mask) << t;
      const auto hashes = g->mesh_group_hashes();
      // Hashes run two per tile: index 2t holds the building group and 2t+1 the context group.
      EXPECT_EQ(identity->hashes[2 * t], hashes[0]) << t;
      EXPECT_EQ(identity->hashes[2 * t + 1], hashes[1]) << t;
    }
    // Tile 0 holds every kind: buildings a and c, context x, the terrain and the vegetation point.
    EXPECT_EQ(static_cast<unsigned char>(identity->present[0]), 1 | 2 | 4 | 8);
    EXPECT_EQ(site.assignment.members[0], (std::vector<std::size_t>{0, 1, 2}));
    // Tile 0's building hash is empty because member "b" has no indices.
    EXPECT_EQ(identity->hashes[0], "");  // "b" has no indices
    EXPECT_EQ(identity->hashes[1].size(), 64u);
  }
}

TEST(SiteArtifacts, ColumnsCutAndMatchTheIdentity) {
  SiteDocuments documents;
  documents.geometries = id_map(R"({"a":{"indices":[0,1,2],"h":1},"b":{"indices":[0,2,1]},"c":{"indices":[1,2,0]}})");
  auto built = Site::build(assignment(group({{"a", 100}, {"b", 600}, {"c", 120}})), kTiles, site_config(512, 768, 512),
                           std::move(documents), kPolygon, std::nullopt, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error();
  const Site& site = *built;
  const ql_simprep::site_artifacts::encode::ArtifactLimits limits{1 << 30, 1 << 20, 0, 1 << 20};
  auto all = artifacts::site_artifacts(site, 0, 2, limits, kLon, kLat);
  ASSERT_TRUE(all.has_value()) << all.error();
  // One offset per tile plus a closing one, which equals the length of the concatenated archives.
  ASSERT_EQ(all->offsets.size(), 3u);
  EXPECT_EQ(all->offsets[0], 0u);
  EXPECT_EQ(all->offsets[2], all->archives.size());
  auto identity = site.identity(0, 2);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(all->present, identity->present);
  EXPECT_EQ(all->mesh_group_hashes, identity->hashes);
  // Each tile alone gives the bytes it has inside the range.
  for (std::uint64_t t = 0; t < 2; ++t) {
    auto one = artifacts::site_artifacts(site, t, t + 1, limits, kLon, kLat);
    ASSERT_TRUE(one.has_value()) << one.error();
    // Encoding one tile alone reproduces exactly its slice of the two-tile run, and its digest
    // matches too.
    EXPECT_EQ(one->archives, all->archives.substr(all->offsets[t], all->offsets[t + 1] - all->offsets[t]));
    EXPECT_EQ(one->artifact_digests[0], all->artifact_digests[t]);
  }
  auto none = artifacts::site_artifacts(site, 2, 2, limits, kLon, kLat);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->archives.empty());
  // An empty range at the end is accepted and yields only the leading offset.
  EXPECT_EQ(none->offsets, std::vector<std::uint32_t>{0});
  // Both tiles over the byte limit: the first tile's text.
  const ql_simprep::site_artifacts::encode::ArtifactLimits tight{16, 1 << 20, 0, 1 << 20};
  // A 16-byte limit fails both tiles, and the reported error is tile t0's.
  auto failed = artifacts::site_artifacts(site, 0, 2, tight, kLon, kLat);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("tile t0: ", 0), 0u) << failed.error();
  // The end 3 passes the tile count, so the range is refused before encoding.
  EXPECT_EQ(artifacts::site_artifacts(site, 1, 3, limits, kLon, kLat).error(),
            "tiles 1..3 are not a range of the 2 tiles the site was assigned over");
}

TEST(SiteIdentity, LowestFailingTileWinsAndRangesAreChecked) {
  SiteDocuments documents;
  documents.geometries = id_map(R"({"a":{"coordinates":[100,10,0,105,10,0,100,15,3],"indices":[0,1,2]},)"
                                R"("b":{"coordinates":[600,10,0,605,10,0,600,15,3],"indices":[0,1,2]}})");
  auto built = Site::build(assignment(group({{"a", 100}, {"b", 600}})), kTiles, site_config(512, 768, 512),
                           std::move(documents), kPolygon, std::nullopt, std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error();
  Site& site = *built;
  auto whole = site.identity(0, 2);
  ASSERT_TRUE(whole.has_value());
  // Both tiles set only the building bit, 0x01.
  EXPECT_EQ(whole->present, std::string("\x01\x01", 2));
  // Both tiles lose their members' entries: the first tile's text is raised, however the pool runs.
  site.documents.geometries = id_map("{}");
  // Twenty runs show the reported failure is always tile 0's, whatever order the pool finishes in.
  for (int i = 0; i < 20; ++i) {
    auto failed = site.identity(0, 2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), R"(geometries: the prepared site names "a" but the group does not hold it)");
  }
  // Starting at tile 1 skips tile 0, so the failure reported is b's.
  EXPECT_EQ(site.identity(1, 2).error(), R"(geometries: the prepared site names "b" but the group does not hold it)");
  EXPECT_EQ(site.check_range(2, 1).error(), "tiles 2..1 are not a range of the 2 tiles the site was assigned over");
  // A reversed range is refused, while the empty range 2..2 is accepted.
  EXPECT_TRUE(site.check_range(2, 2).has_value());
  // With 1 tile entry against 2 assigned tiles, even 0..0 is refused. The text still quotes the
  // assignment's count of 2.
  site.tiles.pop_back();  // the two tile counts disagree: no range is valid
  EXPECT_EQ(site.check_range(0, 0).error(), "tiles 0..0 are not a range of the 2 tiles the site was assigned over");
}

}  // namespace
