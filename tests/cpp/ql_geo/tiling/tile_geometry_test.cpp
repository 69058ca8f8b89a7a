// Tile geometry: the group documents read once against the packed groups, one tile's meshes in
// its own frame, and their group hashes through the site's leaf cells.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/tiling/site_assign/arena/arena.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/layers/slim/slim.hpp"

namespace tile_geometry_test {

using namespace ql_geo::tiling::site_assign;
using layers::GeometrySelector;
using layers::SiteLayers;
using layers::TileGeometry;
using layers::slim::PreparedMeshGroup;
using ql_base::json::Value;
using ql_geo::tiling::site_assign_grid::TileFrame;
namespace geo_hash = ql_geo::geo_hash;

// Builds a packed group in which entry k's coordinates lie between offsets[k] and offsets[k+1].
// For example, two entries of nine values each give offsets {0, 9, 18}, and an entry with no
// values gives two equal adjacent offsets, which is an empty range.
PackedGroup group(const std::vector<std::pair<std::string, std::vector<double>>>& entries) {
  PackedGroup g;
  // The leading zero gives offsets one more element than ids, so offsets[p + 1] is valid for every
  // entry p.
  g.offsets.push_back(0);
  for (const auto& [id, c] : entries) {
    g.ids.push_back(id);
    g.coordinates.insert(g.coordinates.end(), c.begin(), c.end());
    g.offsets.push_back(g.coordinates.size());
  }
  return g;
}

// Serialises an object to plain JSON text, so the tests can compare documents as strings.
std::string plain(const ql_base::json::Object& o) { return ql_base::json::to_plain(Value(o)); }

std::string plain_doc(const id_map::IdMap& m) { return plain(m.members()); }

// Gives the lower-case hex digest that the tests expect as a single mesh's leaf hash. The result
// is dereferenced, so the digest must succeed for the inputs passed here.
std::string leaf_hex(std::vector<double> c, std::vector<std::uint32_t> i) {
  return geo_hash::hex_lower(*geo_hash::entity_hash_mesh_digest(c, i));
}

// Tile 0 is the site frame itself, tile 1 is halved and moved; the documents are read through
// read_mesh_group as the site handle reads them.
struct Site {
  // Holds the packed building and context groups, the three tile frames and each tile's member
  // index lists.
  SiteAssignment assignment;
  // The building document read against the packed buildings: its slim document and its mesh texts,
  // or the error from preparing those texts.
  PreparedMeshGroup geometries;
  // The context document read the same way, with the context flag set.
  PreparedMeshGroup context;
  // Holds the leaf memo and the mesh texts that tile_geometry_inner reads, next to the slim
  // documents.
  SiteLayers layers;

  Site() {
    // Building indices are b9 = 0, b10 = 1, x = 2 and bare = 3. "b9" starts with -0.0 so the
    // sign-bit check has something to find, and "x" has ten values.
    assignment.buildings = group({{"b9", {-0.0, 0, 0, 1, 0, 0, 0, 1, 0}},
                                  {"b10", {2, 0, 1, 3, 0, 1, 2, 1, 1}},
                                  {"x", {0, 0, 0, 1, 0, 0, 0, 1, 0, 7}},  // a trailing partial vertex
                                  {"bare", {0, 0, 0, 1, 0, 0, 0, 1, 0}}});
    // "cp" has an empty packed range, so its document entry keeps its geometry and passes through.
    assignment.context_geometry = group({{"c1", {-0.0, 5, 0, 1, 5, 0, 0, 6, 0}}, {"cp", {}}});
    // The tile-1 check on "x" expects its vertices (0,0,0), (1,0,0) and (0,1,0) to land at
    // (10,-5,0), (10.5,-5,0) and (10,-4,0).
    assignment.frames = {TileFrame{"t0", {}, 1.0, 0.0, 0.0, 512, 512}, TileFrame{"t1", {}, 0.5, 10.0, -5.0, 512, 512}};
    using Lists = std::vector<std::vector<std::size_t>>;
    // Tile 0 holds b9 and b10, tile 1 holds b10, x and bare, and tile 2 holds nothing. There are
    // three lists to match the three frames once t2 is added.
    assignment.members = Lists{std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{1, 2, 3}, std::vector<std::size_t>{}};
    // Adds the third frame, so the frames again line up one to one with the member and context
    // lists.
    assignment.frames.push_back(TileFrame{"t2", {}, 1.0, 0.0, 0.0, 512, 512});
    // Tile 0 holds c1, tile 1 holds c1 and cp, and tile 2 holds no context.
    assignment.context = Lists{std::vector<std::size_t>{0}, std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{}};
    // Adds "loose", which is absent from the packed group, and "bare", which is not an object. The
    // read still succeeds, but the mesh texts fail.
    geometries = *layers::slim::read_mesh_group(
        assignment, false,
        R"({"b9":{"coordinates":[1,1,1],"indices":[0,1,2],"kind":"a"},"b10":{"indices":[0,1,2]},)"
        R"("x":{"indices":[0,1,2]},"bare":5,"loose":{"coordinates":[]}})",
        "geometries");
    // Every context member is an object, so these mesh texts succeed, which is why the constructor
    // can dereference them.
    context = *layers::slim::read_mesh_group(
        assignment, true, R"({"c1":{"indices":[0,1,2]},"cp":{"coordinates":[1,2,3],"indices":[0,0,0]}})",
        "context_geometry");
    // Sizes the leaf memo from the assignment. Its cells are filled later by the hashing code and
    // shared by every tile call.
    layers.leaf_memo = layers::LeafMemo::for_assignment(assignment);
    // "bare" is not a mesh object, so the group's texts failed; the tests give their own.
    layers.geometry_texts = arena::mesh_text::MeshGroup{std::vector<arena::mesh_text::MeshText>(4)};
    layers.context_texts = *context.meshes;
  }

  // Runs each tile query against the constructed state. Selecting All asks for every group the
  // layers can supply.
  std::expected<TileGeometry, std::string> tile(std::size_t t, GeometrySelector s = GeometrySelector::All) const {
    return layers::tile_geometry_inner(assignment, t, layers, &geometries.slim_document, &context.slim_document, s);
  }
};

// A document that fails to parse reports the parser's message after the label. A document that
// parses to something other than an object gets the fixed "must be a JSON object" message.
TEST(PreparedMeshGroup, DocumentFailuresNameTheLabel) {
  Site site;
  struct Case {
    const char* document;
    const char* message;
  } cases[] = {
      {"[]", "geometries must be a JSON object"},
      {"5", "geometries must be a JSON object"},
      {"{", "geometries: EOF while parsing an object at line 1 column 1"},
      {R"({"a":1} x)", "geometries: trailing characters at line 1 column 9"},
      {R"({"a":[1,}})", "geometries: expected value at line 1 column 9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layers::slim::read_mesh_group(site.assignment, false, c.document, "geometries").error(), c.message)
        << c.document;
}

TEST(PreparedMeshGroup, SlimDocumentAndMeshTexts) {
  Site site;
  // Packed geometry removed where a range is non-empty; a member without a packed entry kept
  // whole; a non-object member kept as it is.
  EXPECT_EQ(plain_doc(site.geometries.slim_document),
            R"({"b9":{"kind":"a"},"b10":{},"x":{},"bare":5,"loose":{"coordinates":[]}})");
  // An empty range keeps "coordinates" and "indices".
  EXPECT_EQ(plain_doc(site.context.slim_document), R"({"c1":{},"cp":{"coordinates":[1,2,3],"indices":[0,0,0]}})");
  // "bare" is not a mesh object: its failure becomes the group's message, the read succeeds.
  EXPECT_EQ(site.geometries.meshes.error(), "a mesh must be a JSON object");
  // Every context member is an object, so preparing its texts succeeds.
  ASSERT_TRUE(site.context.meshes.has_value());
  // Entry 1 is "cp", whose indices come from its document value because its packed range is empty.
  EXPECT_EQ(site.context.meshes->meshes[1].indices, (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(PreparedMeshGroup, RepeatedIdsAndMissingMembers) {
  Site site;
  // "a" appears twice, once with a vertex and once empty, and "b7" has an empty range that the
  // first document never names.
  site.assignment.buildings = group({{"a", {0, 0, 0}}, {"b7", {}}, {"a", {}}});
  auto read = layers::slim::read_mesh_group(site.assignment, false, R"({"a":{"indices":[0]},"a":{"indices":[0,0,0]}})",
                                            "geometries");
  ASSERT_TRUE(read.has_value());
  // A packed id missing from the document fails only the mesh texts. The slim document is still
  // produced.
  EXPECT_EQ(read->meshes.error(), R"(geometries: the packed site names "b7" but the group does not hold it)");
  EXPECT_EQ(plain_doc(read->slim_document), R"({"a":{}})");  // first place, later value, geometry removed
  // The duplicate key "a" takes its later value, and "b7" is now present, so preparing the texts
  // succeeds.
  read = layers::slim::read_mesh_group(site.assignment, false,
                                       R"({"a":{"indices":[0,0,0]},"b7":{"indices":[1,1,1]},"a":{"indices":[0,0,0],"k":1}})",
                                       "geometries");
  ASSERT_TRUE(read->meshes.has_value());
  // Both packed "a" entries resolve to the same document member, so their mesh texts are equal.
  EXPECT_EQ(read->meshes->meshes[0], read->meshes->meshes[2]);
  // The later "a" value has two members, "indices" and "k", and both texts are carried.
  EXPECT_EQ(read->meshes->meshes[0].member_texts.size(), 2u);
  // The context flag reads against the context group under its own key.
  EXPECT_EQ(layers::slim::read_mesh_group(site.assignment, true, "{}", "context_geometry")->meshes.error(),
            R"(context-geometry: the packed site names "c1" but the group does not hold it)");
}

// What reading the whole document into one tree gives: the mesh texts of the packed ids, and the
// members with the packed geometry removed where the packed range is not empty.
struct Reference {
  // The result of preparing mesh texts over the fully parsed members, including the error message
  // if preparation fails.
  std::expected<arena::mesh_text::MeshGroup, std::string> meshes;
  // Plain JSON of the members after the slimming rule has been applied.
  std::string slim;
};

// Reference reading built from a parsed tree. ReadsAsTheWholeDocumentReads requires the streaming
// read_mesh_group to match it exactly.
Reference whole_tree_reading(const PackedGroup& packed, const ql_base::json::Object& members) {
  Reference out{arena::mesh_text::MeshGroup::prepare(packed.ids, id_map::IdMap(members), "geometries"), {}};
  ql_base::json::Object slim = members;
  for (auto& m : slim) {
    // A key counts as carried if any packed entry with that id has a non-empty range. For example,
    // the packed "a" entries [1,1,1] and [] make "a" carried.
    bool carried = false;
    for (std::size_t p = 0; p < packed.size(); ++p)
      carried = carried || (packed.ids[p] == m.key && packed.offsets[p + 1] > packed.offsets[p]);
    // Values that are not objects, such as "e":7, are kept unchanged even when carried.
    if (carried && m.value.is_object())
      std::erase_if(m.value.as_object(), [](const auto& e) { return e.key == "coordinates" || e.key == "indices"; });
  }
  out.slim = plain(slim);
  return out;
}

TEST(PreparedMeshGroup, ReadsAsTheWholeDocumentReads) {
  SiteAssignment a;
  // "b9" and one "a" carry geometry, while "e" and the other "a" have empty ranges. This exercises
  // both the duplicate rule and the empty-range rule.
  a.buildings = group({{"b9", {0, 0, 0}}, {"e", {}}, {"a", {1, 1, 1}}, {"a", {}}});
  // These two strings differ by one level of nesting. Whatever the tree parser decides at these
  // depths, the streaming read must decide the same.
  const std::string nested_ok = std::string(125, '[') + std::string(125, ']');
  const std::string nested_deep = std::string(126, '[') + std::string(126, ']');
  // The member opens and closes with "coordinates" and "indices". Between them, twenty keys cycle
  // k0 to k11, so eight of those keys repeat.
  const std::string many_keys = [] {
    std::string m = R"({"coordinates":[1],"indices":[0,0,0])";
    for (int k = 0; k < 20; ++k) m += ",\"k" + std::to_string(k % 12) + "\":" + std::to_string(k);
    return m + R"(,"coordinates":[2],"indices":[1,1,1]})";
  }();
  const std::string documents[] = {
      // Spacing around every mark, keys written with escapes, repeated members and keys.
      " {\n\t\"b9\" : {\"coordinates\" : [1, 2e0, -0.0] , \"indices\":[0,0,0],\"indices\":[2,2,2], \"k\" : null} ,\r"
      R"( "\u0065":{"co\u006Frdinates":[5],"indices":[1,1,1]}, "a":[1], "a" : {"kind":"]}\"{[","coordinates":[]} })",
      R"({"b9":{"indices_bin":"AAAA","coordinates_bin":"x"},"e":7,"a":"{[","x":true,"a":{},"b9":{"z":1.5e300}})",
      R"({"b9":)" + many_keys + R"(,"e":{},"a":{"p":)" + nested_ok + "}}",
      R"({"e":{},"a":{}})",  // "b9" missing
      "{}",
      // Faults, worded as the reader words them for the whole document.
      R"({"b9":{"coordinates":[1e400]},"e":{},"a":{}})",
      R"({"b9":{"coordinates":[01]},"e":{},"a":{}})",
      R"({"b9":{},"e":{},"a":{},})",
      R"({"b9" {},"e":{},"a":{}})",
      R"({"b9":{}"e":{},"a":{}})",
      R"({"b\x":{},"e":{},"a":{}})",
      "{\"b9\":{\"k\":\"\x01\"},\"e\":{},\"a\":{}}",
      R"({"b9":tru,"e":{},"a":{}})",
      R"({"b9":1x,"e":{},"a":{}})",
      R"({"b9":{"k":[1}},"e":{},"a":{}})",
      R"({"b9":{"k":"}},"e":{},"a":{}})",
      R"({"b9":{},"e":{},"a":{}} [)",
      R"({"b9":{"p":)" + nested_deep + "}}",
      R"(["b9"])",
      "",
      " \n",
  };
  // Each document goes down one of three paths. A parse failure must give the same message with
  // the label in front. A parsed value that is not an object gives the fixed message. Anything
  // else must match the reference's slim text and mesh result.
  for (const std::string& doc : documents) {
    auto read = layers::slim::read_mesh_group(a, false, doc, "geometries");
    auto tree = ql_base::json::parse(doc);
    if (!tree) {
      EXPECT_EQ(read.error(), "geometries: " + tree.error().message()) << doc;
      continue;
    }
    if (!tree->is_object()) {
      EXPECT_EQ(read.error(), "geometries must be a JSON object") << doc;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << doc;
    const Reference want = whole_tree_reading(a.buildings, tree->as_object());
    EXPECT_EQ(plain_doc(read->slim_document), want.slim) << doc;
    // Both readings must succeed together or fail together. Only then are the mesh lists, or the
    // messages, compared.
    ASSERT_EQ(read->meshes.has_value(), want.meshes.has_value()) << doc;
    if (want.meshes)
      EXPECT_EQ(read->meshes->meshes, want.meshes->meshes) << doc;
    else
      EXPECT_EQ(read->meshes.error(), want.meshes.error()) << doc;
  }
}

TEST(TileGeometry, MembersInIdOrderInTheTileFrame) {
  Site site;
  // Prepares texts for all four ids so the tile can return building meshes at all.
  site.layers.geometry_texts = *arena::mesh_text::MeshGroup::prepare(
      site.assignment.buildings.ids,
      id_map::IdMap(ql_base::json::parse(R"({"b9":{"indices":[0,1,2]},"b10":{"indices":[0,1,2]},"x":{"indices":[0,1,2]},"bare":{}})")
                        ->as_object()),
      "geometries");
  // Tile 0's members are b9 and b10. "b10" comes first because '1' sorts before '9'.
  auto g = site.tile(0);
  ASSERT_TRUE(g.has_value()) << g.error();
  ASSERT_TRUE(g->geometries && g->context_geometry);
  ASSERT_EQ(g->geometries->size(), 2u);
  EXPECT_EQ((*g->geometries)[0].id, "b10");
  EXPECT_EQ((*g->geometries)[1].id, "b9");
  // The building keeps its negative zero; the context vertex in the same tile loses it.
  EXPECT_TRUE(std::signbit((*g->geometries)[1].coordinates[0]));
  EXPECT_FALSE(std::signbit((*g->context_geometry)[0].coordinates[0]));
  // The entry is the slim document's member for b9, with its packed geometry removed and only
  // "kind" left.
  EXPECT_EQ(plain(*(*g->geometries)[1].entry), R"({"kind":"a"})");
  // The leaf points into the shared memo cell for b9 in tile 0, not into a copy.
  EXPECT_EQ((*g->geometries)[1].leaf, &site.layers.leaf_memo.geometry_leaves[0][0]);
  // The layers hold no terrain or vegetation, so these groups stay absent even when All is
  // selected.
  EXPECT_FALSE(g->ground_geometry);
  EXPECT_FALSE(g->vegetation);

  g = site.tile(1);
  ASSERT_TRUE(g.has_value());
  const auto& x = (*g->geometries)[2];
  EXPECT_EQ(x.id, "x");
  // The tenth value is dropped. The rest map as (1,0,0) to (10.5,-5,0) and (0,1,0) to (10,-4,0).
  EXPECT_EQ(x.coordinates, (std::vector<double>{10, -5, 0, 10.5, -5, 0, 10, -4, 0}));  // 10 values: three vertices
  EXPECT_EQ((*g->geometries)[0].id, "b10");
  EXPECT_EQ((*g->geometries)[1].id, "bare");
  // Because "bare" is 5 in the document, its entry points at the shared EMPTY object.
  EXPECT_EQ((*g->geometries)[1].entry, &layers::EMPTY);  // its document value is not an object
  // The pass-through context entry has no coordinates and its document entry.
  const auto& cp = (*g->context_geometry)[1];
  EXPECT_TRUE(cp.coordinates.empty());
  EXPECT_EQ(plain(*cp.entry), R"({"coordinates":[1,2,3],"indices":[0,0,0]})");

  // Only indices 0 to 2 exist, because the assignment has three frames.
  EXPECT_EQ(site.tile(3).error(), "tile index 3 is outside the 3 tiles");
  // The slim document now holds only "b9", and id 1 is renamed, so b10's lookup in tile 0 fails.
  // The message escapes the quote in the id.
  site.geometries.slim_document = id_map::IdMap(ql_base::json::parse(R"({"b9":{}})")->as_object());
  site.assignment.buildings.ids[1] = "b\"7";
  EXPECT_EQ(site.tile(0).error(), R"(geometries: the prepared site names "b\"7" but the group does not hold it)");
}

TEST(TileGeometry, PartialVertexDropped) {
  Site site;
  // Seven values form two whole vertices and one leftover value.
  site.assignment.buildings = group({{"b9", {1, 2, 3, 4, 5, 6, 7}}, {"b10", {}}, {"x", {}}, {"bare", {}}});
  site.layers.geometry_texts = arena::mesh_text::MeshGroup{std::vector<arena::mesh_text::MeshText>(4)};
  site.geometries.slim_document = id_map::IdMap(ql_base::json::parse(R"({"b9":{},"b10":{}})")->as_object());
  auto g = site.tile(0);
  ASSERT_TRUE(g.has_value()) << g.error();
  // b9 sits at position 1 because b10 sorts first, and its seventh value is gone.
  EXPECT_EQ((*g->geometries)[1].coordinates, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(TileGeometry, SelectorsChooseTheGroups) {
  Site site;
  site.layers.geometry_texts = arena::mesh_text::MeshGroup{std::vector<arena::mesh_text::MeshText>(4)};
  ql_geo::tiling::terrain::SlicedTerrain sliced;
  // Four ground meshes. "t" carries its own indices, "s" takes them from a sibling, "r" has a
  // sibling index of 0.5, and "A" has no coordinates but a document entry.
  ql_geo::tiling::terrain::TileMesh own{"t", {}, {2, 0, 0, 4, 0, 0, 2, 2, 1}, {0, 1, 2}, std::nullopt, false};
  ql_geo::tiling::terrain::TileMesh listed{"s", {}, {0, 0, 0}, {}, std::nullopt, false};
  listed.siblings.push_back({"indices", *ql_base::json::parse("[0,0,0]")});
  ql_geo::tiling::terrain::TileMesh bad{"r", {}, {0, 0, 0}, {}, std::nullopt, false};
  bad.siblings.push_back({"indices", *ql_base::json::parse("[0,0,0.5]")});
  ql_geo::tiling::terrain::TileMesh kept{"A", {}, {}, {}, *ql_base::json::parse(R"({"coordinates":[1,2,3]})"), false};
  // Only tile 1 has terrain meshes. Tiles 0 and 2 are empty.
  sliced.tiles = {{}, {own, listed, bad, kept}, {}};
  site.layers.terrain = ql_geo::tiling::terrain_handle::TerrainSlice::make(std::move(sliced));
  // One entry list per tile, so vegetation and ground materials are present for All.
  site.layers.vegetation_entries = std::vector<layers::text::TileEntries>(3);
  site.layers.ground_material_entries = std::vector<layers::text::TileEntries>(3);

  auto all = site.tile(1, GeometrySelector::All);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->geometries && all->context_geometry && all->ground_geometry && all->vegetation &&
              all->ground_materials);
  // BuildingsGround returns the buildings and the ground and leaves every other group unset.
  auto one = site.tile(1, GeometrySelector::BuildingsGround);
  EXPECT_TRUE(one->geometries && one->ground_geometry);
  EXPECT_FALSE(one->context_geometry || one->vegetation || one->ground_materials);
  auto two = site.tile(1, GeometrySelector::Ground);
  EXPECT_TRUE(two->ground_geometry);
  EXPECT_FALSE(two->geometries || two->context_geometry || two->vegetation || two->ground_materials);

  // Slices by key, x scaled only; indices their own, else the entry's, else none.
  const auto& ground = *two->ground_geometry;
  // The ground meshes are sorted by id: "A" comes before "r", "s" and "t" because upper-case
  // letters sort first.
  ASSERT_EQ(ground.size(), 4u);
  EXPECT_EQ(ground[0].id, "A");
  EXPECT_TRUE(ground[0].coordinates.empty());
  EXPECT_FALSE(ground[0].indices);
  EXPECT_EQ(plain(*ground[0].entry), R"({"coordinates":[1,2,3]})");
  EXPECT_EQ(ground[1].id, "r");
  // The 0.5 sibling yields no indices at all.
  EXPECT_FALSE(ground[1].indices);
  EXPECT_EQ(ground[2].id, "s");
  EXPECT_EQ(ground[2].indices, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(ground[3].id, "t");
  // Only x is halved, with no shift: 2 becomes 1 and 4 becomes 2, while y and z stay as they are.
  EXPECT_EQ(ground[3].coordinates, (std::vector<double>{1, 0, 0, 2, 0, 0, 1, 2, 1}));
  EXPECT_EQ(ground[3].indices, (std::vector<std::uint32_t>{0, 1, 2}));
  // Ground meshes have no leaf cell in the memo.
  EXPECT_EQ(ground[3].leaf, nullptr);
}

TEST(TileGeometry, GroupHashesMatchTheArena) {
  Site site;
  site.layers.geometry_texts = *arena::mesh_text::MeshGroup::prepare(
      site.assignment.buildings.ids,
      id_map::IdMap(ql_base::json::parse(R"({"b9":{"indices":[0,1,2]},"b10":{"indices":[0,1,2]},"x":{"indices":[0,1,3]},"bare":{"indices":[0,1,2]}})")
                        ->as_object()),
      "geometries");
  // Only the context slim document is passed; the other document pointers are null.
  const arena::Documents docs{nullptr, &site.context.slim_document, nullptr, nullptr, nullptr};
  // The joined bodies hold five hashes per tile. Slots 5t and 5t+1 are compared with tile t's
  // building and context group hashes.
  auto bodies = arena::ArenaParts::join(
      *arena::arena_range_selected(site.assignment, 3, site.layers, docs, 0, 3, nullptr));
  ASSERT_TRUE(bodies.has_value());
  for (std::size_t t = 0; t < 3; ++t) {
    auto hashes = site.tile(t)->mesh_group_hashes();
    EXPECT_EQ(hashes[0], bodies->hashes[5 * t]) << t;
    EXPECT_EQ(hashes[1], bodies->hashes[5 * t + 1]) << t;
  }
  auto h0 = site.tile(0)->mesh_group_hashes();
  // The composed hash lists the leaves in tile order: b10's digest first, then b9's with its
  // negative zero.
  EXPECT_EQ(h0[0], *geo_hash::compose_hash(std::vector<std::string>{
                       leaf_hex({2, 0, 1, 3, 0, 1, 2, 1, 1}, {0, 1, 2}), leaf_hex({-0.0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2})}));
  // Tile 1: "x" indexes vertex 3 of three; tile 2 has no members; the pass-through entry has
  // no leaf.
  auto h1 = site.tile(1)->mesh_group_hashes();
  EXPECT_EQ(h1[0], "");
  EXPECT_EQ(h1[1], "");
  EXPECT_EQ(site.tile(2)->mesh_group_hashes()[0], "");
  // Without a cell the same rules apply directly; missing indices give the empty text.
  TileGeometry g;
  g.geometries.emplace();
  g.geometries->push_back(layers::TileMesh{{0, 0, 0, 1, 0, 0, 0, 1, 0}, std::vector<std::uint32_t>{0, 1, 2}, "a"});
  EXPECT_EQ(g.mesh_group_hashes()[0], *geo_hash::compose_hash(std::vector<std::string>{
                                          leaf_hex({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2})}));
  // A mesh without indices makes the whole building group hash empty. The context group was never
  // set, so its hash is empty too.
  g.geometries->push_back(layers::TileMesh{{0, 0, 0}, std::nullopt, "b"});
  EXPECT_EQ(g.mesh_group_hashes(), (std::array<std::string, 2>{"", ""}));
}

TEST(TileGeometry, LeafCellsComputedOnceAcrossThreads) {
  Site site;
  site.layers.geometry_texts = *arena::mesh_text::MeshGroup::prepare(
      site.assignment.buildings.ids,
      id_map::IdMap(ql_base::json::parse(R"({"b9":{"indices":[0,1,2]},"b10":{"indices":[0,1,2]},"x":{},"bare":{}})")
                        ->as_object()),
      "geometries");
  // Eight threads query tile 0 at once and share one leaf memo.
  std::vector<std::array<std::string, 2>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k)
    threads.emplace_back([&, k] { got[k] = site.tile(0)->mesh_group_hashes(); });
  for (auto& th : threads) th.join();
  // Every thread must see the same pair of hashes, and the building hash must not be empty.
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
  EXPECT_FALSE(got[0][0].empty());
  // Position 1 of tile 0 is b10. Its memo cell must be filled with the same digest that a direct
  // computation gives.
  const auto* cell = site.layers.leaf_memo.geometry_leaves[0][1].get();
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(cell->has_value());
  EXPECT_EQ(geo_hash::hex_lower(**cell), leaf_hex({2, 0, 1, 3, 0, 1, 2, 1, 1}, {0, 1, 2}));
}

}  // namespace tile_geometry_test
