// Mesh texts, tile layer entries and the site arena: the texts made once per site, the five
// slots of every tile, their hashes, the facade selection and the joined arena.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json_values.hpp"
#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_geo/packing/packing.hpp"
#include "ql_geo/tiling/site_assign/arena/arena.hpp"
#include "ql_geo/tiling/site_assign/arena/mesh_text/mesh_text.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/layers/text/text.hpp"

namespace site_arena_test {

using namespace ql_geo::tiling::site_assign;
using arena::ArenaParts;
using arena::Documents;
using arena::TileBodies;
using arena::TileResult;
using arena::mesh_text::MeshGroup;
using arena::mesh_text::MeshText;
using arena::mesh_text::MemberText;
using id_map::IdMap;
using layers::SiteLayers;
using layers::text::TileEntries;
using layers::text::TileEntry;
using layers::text::TileSource;
using ql_base::json::Value;
namespace json_js = ql_geo::json_js;
namespace geo_hash = ql_geo::geo_hash;

// Records a failure for text that does not parse and returns an empty Value, so the test
// continues.
Value parse(std::string_view text) {
  auto v = ql_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Prepares a mesh text. On refusal it records a failure and gives an empty MeshText.
MeshText text_of(std::string_view json) {
  auto t = arena::mesh_text::mesh_text(parse(json));
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : MeshText{};
}

// Writes one mesh as "id":{...}, with the given coordinates placed among the prepared member
// texts.
std::string written(const MeshText& t, std::vector<double> coordinates, std::string_view id = "id") {
  std::string out;
  arena::mesh_text::write_mesh(out, id, t.member_texts, coordinates);
  return out;
}

// The digest of one mesh, in lowercase hex: the leaf that group hashes are composed from.
std::string leaf_hex(std::vector<double> coordinates, std::vector<std::uint32_t> indices) {
  auto d = geo_hash::entity_hash_mesh_digest(coordinates, indices);
  EXPECT_TRUE(d.has_value());
  return geo_hash::hex_lower(*d);
}

// Composes leaf hexes into one hash. The result is dereferenced, so callers pass only well-formed
// leaves.
std::string composed(std::vector<std::string> leaves) { return *geo_hash::compose_hash(std::span<const std::string>(leaves)); }

// ---------------------------------------------------------------------------------------------
// Mesh texts

TEST(MeshText, MembersInKeyOrderAndCoordinatesPlaced) {
  // "coordinates" is kept out of member_texts because write_mesh supplies it. "properties" is
  // stored canonically (keys sorted, 2.0 as 2), and -0.0 in the coordinates is written 0.
  MeshText t = text_of(R"({"coordinates":[9,9,9],"indices":[0,0,0],"properties":{"b":1,"a":2.0}})");
  EXPECT_EQ(t.member_texts, (std::vector<MemberText>{{"indices", "[0,0,0]"}, {"properties", R"({"a":2,"b":1})"}}));
  EXPECT_EQ(t.indices, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(written(t, {1.5, 0, -0.0}),
            R"("id":{"coordinates":[1.5,0,0],"indices":[0,0,0],"properties":{"a":2,"b":1}})");
}

TEST(MeshText, CoordinatesSortAmongTheMembers) {
  // The keys sort bytewise. "Zed" comes before "archetype" because uppercase sorts first, and
  // "coordinates" comes before "coordinatesX" because it is its prefix.
  MeshText t = text_of(R"({"properties":{},"indices":[],"archetype":"x","Zed":1,"coordinatesX":2})");
  EXPECT_EQ(written(t, {1, 2, 3}),
            R"("id":{"Zed":1,"archetype":"x","coordinates":[1,2,3],"coordinatesX":2,"indices":[],"properties":{}})");
  // No members: the coordinates alone; a NaN is written null.
  EXPECT_EQ(written(text_of("{}"), {NAN, 1, 2}, "a\"b"), R"("a\"b":{"coordinates":[null,1,2]})");
}

TEST(MeshText, IndicesAreReadOnceAndSilently) {
  const std::string three = *ql_geo::packing::pack_indices(std::vector<std::uint32_t>{0, 1, 2});
  // In the table below, a string "indices_bin" takes over from "indices", even when the blob
  // cannot be decoded. A non-string blob falls back to "indices". A count that is not a multiple
  // of 3, a non-integer, a value above 2^32-1, a string, or a missing member gives no indices,
  // with no error.
  struct Case {
    std::string json;
    std::optional<std::vector<std::uint32_t>> indices;
  } cases[] = {
      {R"({"indices":[0,1,2]})", std::vector<std::uint32_t>{0, 1, 2}},
      {R"({"indices_bin":")" + three + R"(","indices":[5,5,5]})", std::vector<std::uint32_t>{0, 1, 2}},
      {R"({"indices_bin":"@@@@","indices":[0,1,2]})", std::nullopt},  // blob wins, even undecodable
      {R"({"indices_bin":5,"indices":[0,1,2]})", std::vector<std::uint32_t>{0, 1, 2}},
      {R"({"indices":[0,1,2,3]})", std::nullopt},
      {R"({"indices":[0,1,2.0]})", std::nullopt},
      {R"({"indices":[0,1,4294967296]})", std::nullopt},
      {R"({"indices":"0,1,2"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.json).indices, c.indices) << c.json;
  // Unreadable indices are still written as the member they are.
  EXPECT_EQ(text_of(R"({"indices":[0,1,2,3]})").member_texts, (std::vector<MemberText>{{"indices", "[0,1,2,3]"}}));
}

TEST(MeshText, PackedCoordinatesNeverTravelBesideNewOnes) {
  // The packed coordinates and their encoding member are dropped from the text, so only the new
  // coordinates are written. "indices_bin" is kept and still decoded.
  const std::string blob = *ql_geo::packing::pack_coordinates(std::vector<double>{0, 0, 0});
  const std::string idx = *ql_geo::packing::pack_indices(std::vector<std::uint32_t>{0, 0, 0});
  MeshText t = text_of(R"({"coordinates_bin":")" + blob + R"(","coordinates_bin_encoding":"raw","indices_bin":")" +
                       idx + R"(","kind":"roof"})");
  EXPECT_EQ(written(t, {7, 8, 9}),
            R"("id":{"coordinates":[7,8,9],"indices_bin":")" + idx + R"(","kind":"roof"})");
  EXPECT_EQ(t.indices, (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(MeshText, GroupPreparationAndItsRefusals) {
  // A mesh that is not an object is refused.
  EXPECT_EQ(arena::mesh_text::mesh_text(parse("[1]")).error(), "a mesh must be a JSON object");
  IdMap doc(parse(R"({"a":{"indices":[0,0,0]},"b":[1]})").as_object());
  std::vector<std::string> ids = {"a", "a"};
  // An id listed twice gives two prepared meshes that compare equal.
  auto g = MeshGroup::prepare(ids, doc, "geometries");
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->meshes.size(), 2u);
  EXPECT_EQ(g->meshes[0], g->meshes[1]);
  ids = {"a", "b"};
  // "b" holds an array, so the mesh refusal reaches the caller unchanged.
  EXPECT_EQ(MeshGroup::prepare(ids, doc, "geometries").error(), "a mesh must be a JSON object");
  ids = {"a", "b\"7"};
  // An id missing from the document is refused with the group name and the id escaped as JSON.
  EXPECT_EQ(MeshGroup::prepare(ids, doc, "context-geometry").error(),
            R"(context-geometry: the packed site names "b\"7" but the group does not hold it)");
}

TEST(MeshTextGroupHash, NoneUnlessEveryLeafIsPresent) {
  // The group hash is none for an empty list, for any missing leaf, and for a leaf that is not
  // hex. Otherwise it is the plain composition.
  const std::string leaf = leaf_hex({0, 0, 0}, {0, 0, 0});
  EXPECT_EQ(arena::mesh_text::mesh_group_hash({}), std::nullopt);
  EXPECT_EQ(arena::mesh_text::mesh_group_hash({leaf, std::nullopt}), std::nullopt);
  EXPECT_EQ(arena::mesh_text::mesh_group_hash({leaf}), composed({leaf}));
  EXPECT_EQ(arena::mesh_text::mesh_group_hash({std::string("not hex")}), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Tile layer entries

TEST(TileEntries, BothTextsAndTheWrittenObject) {
  // An entry keeps two texts of the value: canonical (keys sorted, 2.0 as 2) and plain (as given).
  TileEntry e = TileEntries::entry("k", parse(R"({"b":1,"a":2.0})"));
  EXPECT_EQ(e.entry_key, "k");
  EXPECT_EQ(e.canonical, R"({"a":2,"b":1})");
  EXPECT_EQ(e.plain, R"({"b":1,"a":2.0})");
  std::string out;
  TileEntries::write({}, out);
  EXPECT_EQ(out, "{}");
  // Writing sorts entries by key and keeps duplicates in their given order, so "b":1 precedes
  // "b":3.
  std::vector<TileEntry> entries = {TileEntries::entry("b", Value(std::uint64_t{1})),
                                    TileEntries::entry("a", Value(std::uint64_t{2})),
                                    TileEntries::entry("b", Value(std::uint64_t{3}))};
  out.clear();
  TileEntries::write(entries, out);
  EXPECT_EQ(out, R"({"a":2,"b":1,"b":3})");
}

TEST(TileEntriesSource, StoredAndKeyOrderMaps) {
  // The same key "z" appears twice. The stored map keeps its first place with the later value, and
  // the canonical map sorts both the keys and each value's members.
  TileEntries tile;
  tile.entries = {TileEntries::entry("z", parse(R"({"y":2.0,"x":1})")), TileEntries::entry("a", parse("3")),
                  TileEntries::entry("z", parse(R"({"w":0})"))};
  TileSource source(&tile);
  auto stored = source.map();
  ASSERT_TRUE(stored.has_value());
  std::string text;
  ql_base::json::write_plain(text, Value(stored->get()));
  EXPECT_EQ(text, R"({"z":{"w":0},"a":3})");  // first place, later value
  auto sorted = source.canonical_map();
  ASSERT_TRUE(sorted.has_value());
  text.clear();
  ql_base::json::write_plain(text, Value(sorted->get()));
  EXPECT_EQ(text, R"({"a":3,"z":{"w":0}})");
  // Each form is parsed once: the same map comes back.
  EXPECT_EQ(&source.map()->get(), &stored->get());

  TileEntries two;
  two.entries = {TileEntries::entry("m", parse(R"({"b":1,"a":2.0})"))};
  TileSource s2(&two);
  text.clear();
  ql_base::json::write_plain(text, Value(s2.map()->get()));
  // The stored map writes the member from its plain text. The canonical map writes it with its
  // keys sorted.
  EXPECT_EQ(text, R"({"m":{"b":1,"a":2.0}})");
  text.clear();
  ql_base::json::write_plain(text, Value(s2.canonical_map()->get()));
  EXPECT_EQ(text, R"({"m":{"a":2,"b":1}})");
}

TEST(TileEntriesSource, AFailedParseIsNotStored) {
  TileEntries tile;
  tile.entries = {TileEntries::entry("k", Value(std::uint64_t{1}))};
  // The plain text is broken by hand. The error is prefixed with the entry key, and because a
  // failed parse is not cached, the corrected text succeeds on the next call.
  tile.entries[0].plain = "{";
  TileSource source(&tile);
  EXPECT_EQ(source.map().error(), "k: EOF while parsing an object at line 1 column 1");
  tile.entries[0].plain = "1";
  ASSERT_TRUE(source.map().has_value());
  EXPECT_EQ(source.map()->get().size(), 1u);
}

TEST(TileEntriesBuild, VegetationAndGroundMaterialsPerTile) {
  using json_values::obj;
  // Vegetation entries follow the order of the tiles and are looked up by id. "t1" has no map and
  // "t0" has an empty one, so both give no entries. "t2" keeps its given order (b before a) and
  // has no layer hash.
  std::vector<ql_geo::tiling::tiles::TileEntry> tiles = {{0, 0, "t0"}, {0, 1, "t1"}, {1, 0, "t2"}};
  layers::text::VegetationByTile veg;
  veg["t2"] = {{"b", Value(std::uint64_t{1})}, {"a", Value(2.0)}};
  veg["t0"] = {};
  auto v = layers::text::vegetation_entries(tiles, veg);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0].entries.empty());
  EXPECT_TRUE(v[1].entries.empty());
  ASSERT_EQ(v[2].entries.size(), 2u);
  EXPECT_EQ(v[2].entries[0].entry_key, "b");
  EXPECT_EQ(v[2].entries[1].plain, "2.0");
  EXPECT_TRUE(v[2].layer_hash.empty());

  const Value grass = parse(
      R"({"grass":{"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]}}]}})");
  // Ground materials go by position. A map gives entries and a layer hash. A nullopt or an empty
  // map gives neither.
  std::vector<std::optional<Value>> maps = {grass, std::nullopt, parse("{}")};
  auto g = layers::text::ground_material_entries(maps);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].layer_hash, *ql_geo::geo_hash_ground::ground_materials_layer_hash(grass));
  EXPECT_TRUE(g[1].entries.empty());
  EXPECT_TRUE(g[2].entries.empty());
  EXPECT_TRUE(g[2].layer_hash.empty());
}

// ---------------------------------------------------------------------------------------------
// The site arena

using ql_geo::tiling::site_assign_grid::TileFrame;

// Packs entries into flat coordinates with offsets that start at 0, so entry i spans offsets[i] to
// offsets[i+1]. For example, entries of 9 and 10 values give offsets 0, 9 and 19.
PackedGroup group(const std::vector<std::pair<std::string, std::vector<double>>>& entries) {
  PackedGroup g;
  g.offsets.push_back(0);
  for (const auto& [id, c] : entries) {
    g.ids.push_back(id);
    g.coordinates.insert(g.coordinates.end(), c.begin(), c.end());
    g.offsets.push_back(g.coordinates.size());
  }
  return g;
}

// Two tiles: tile 0 in the site frame itself, tile 1 halved and moved.
struct Site {
  SiteAssignment assignment;
  IdMap geometries;
  IdMap context;
  SiteLayers layers;
  Documents documents{};

  Site() {
    assignment.buildings = group({{"b9", {-0.0, 0, 0, 1, 0, 0, 0, 1, 0}},
                                  {"b10", {2, 0, 1, 3, 0, 1, 2, 1, 1, 99}},  // a trailing partial vertex
                                  {"x", {0, 0, 0, 1, 0, 0, 0, 1, 0}}});
    assignment.context_geometry = group({{"c1", {-0.0, 5, 0, 1, 5, 0, 0, 6, 0}}, {"cp", {}}});
    // Tile 0 leaves values unchanged. Under tile 1's frame, b10's vertex (2,0,1) comes out
    // (11,-5,1) and (3,0,1) comes out (11.5,-5,1), as the slot texts below expect.
    assignment.frames = {TileFrame{"t0", {}, 1.0, 0.0, 0.0, 512, 512}, TileFrame{"t1", {}, 0.5, 10.0, -5.0, 512, 512}};
    // Members index the buildings: tile 0 holds b9 and b10, and tile 1 holds b10 and x. Context
    // indexes the context geometry: tile 0 holds c1, and tile 1 holds c1 and cp.
    assignment.members = {{0, 1}, {1, 2}};
    assignment.context = {{0}, {0, 1}};
    // "x" uses index 3 against only three vertices. It is still written, but its slot gets no
    // hash.
    geometries = IdMap(parse(R"({"b9":{"indices":[0,1,2],"kind":"a"},"b10":{"indices":[0,1,2]},"x":{"indices":[0,1,3]}})")
                           .as_object());
    // "cp" has no packed coordinates, so its document entry, including "note":-0.0, supplies what
    // is written.
    context = IdMap(parse(R"({"c1":{"indices":[0,1,2]},"cp":{"coordinates":[1,2,3],"indices":[0,0,0],"note":-0.0}})")
                        .as_object());
    // The leaf memo is sized from the assignment. Tests that edit members or context rebuild it
    // afterwards.
    layers.leaf_memo = layers::LeafMemo::for_assignment(assignment);
    layers.geometry_texts = *MeshGroup::prepare(assignment.buildings.ids, geometries, "geometries");
    layers.context_texts = *MeshGroup::prepare(assignment.context_geometry.ids, context, "context-geometry");
    // Slot 1 reads pass-through meshes such as "cp" from this document. A null pointer here makes
    // "cp" unresolvable.
    documents[1] = &context;
  }

  // Returns one result per tile, where a tile's failure is held as a value instead of ending the
  // range.
  std::expected<std::vector<TileResult>, std::string> range(std::uint64_t s, std::uint64_t e,
                                                             const arena::Selection* sel = nullptr) const {
    return arena::arena_range_selected(assignment, assignment.tile_count(), layers, documents, s, e, sel);
  }
  // Joins the per-tile results and also checks that the direct writer produces the same bytes,
  // offsets and hashes.
  ArenaParts joined(std::uint64_t s, std::uint64_t e) const {
    auto r = range(s, e);
    EXPECT_TRUE(r.has_value());
    auto j = ArenaParts::join(std::move(*r));
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error());
    expect_direct(s, e, *j);
    return std::move(*j);
  }
  // The arena written without a buffer per tile is the joined one, byte for byte.
  std::expected<ArenaParts, std::string> direct(std::uint64_t s, std::uint64_t e) const {
    return arena::arena_range_joined(assignment, assignment.tile_count(), layers, documents, s, e);
  }
  void expect_direct(std::uint64_t s, std::uint64_t e, const ArenaParts& j) const {
    auto d = direct(s, e);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->bytes, j.bytes);
    EXPECT_EQ(d->arena_offsets, j.arena_offsets);
    EXPECT_EQ(d->hashes, j.hashes);
  }
};

// Each tile has five slots. Slot s of tile t lies between offsets 5t+s and 5t+s+1, so tile 1, slot
// 1 reads offsets 6 and 7.
std::string slot(const ArenaParts& p, std::size_t tile, std::size_t s) {
  const std::size_t k = 5 * tile + s;
  return p.bytes.substr(p.arena_offsets[k], p.arena_offsets[k + 1] - p.arena_offsets[k]);
}

// slot_ends are cumulative ends within one tile's bytes, so slot 0 starts at 0.
std::string slot(const TileBodies& b, std::size_t s) {
  const std::size_t from = s == 0 ? 0 : b.slot_ends[s - 1];
  return b.bytes.substr(from, b.slot_ends[s] - from);
}

TEST(SiteArena, EmptyRangeAndTheRangeMessage) {
  Site site;
  ArenaParts p = site.joined(0, 0);
  EXPECT_TRUE(p.bytes.empty());
  // An empty range still has the single leading offset 0.
  EXPECT_EQ(p.arena_offsets, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(p.hashes.empty());
  EXPECT_EQ(site.range(2, 1).error(), "tiles 2..1 are not a range of the 2 tiles the site was assigned over");
  EXPECT_EQ(site.direct(2, 1).error(), "tiles 2..1 are not a range of the 2 tiles the site was assigned over");
  EXPECT_EQ(site.direct(2, 3).error(), "tiles 2..3 are not a range of the 2 tiles the site was assigned over");
  EXPECT_EQ(site.range(0, 3).error(), "tiles 0..3 are not a range of the 2 tiles the site was assigned over");
  // A tile count of 3 disagrees with the assignment's two frames, so even range 0..1 is refused.
  // The message counts the assignment's tiles.
  EXPECT_EQ(arena::arena_range_selected(site.assignment, 3, site.layers, site.documents, 0, 1, nullptr).error(),
            "tiles 0..1 are not a range of the 2 tiles the site was assigned over");
}

TEST(SiteArena, SlotsInIdOrderWithExactReanchoring) {
  Site site;
  ArenaParts p = site.joined(0, 2);
  // Two tiles of five slots give 10 hashes and 11 offsets.
  ASSERT_EQ(p.arena_offsets.size(), 11u);
  ASSERT_EQ(p.hashes.size(), 10u);
  // Tile 0 is the site frame: building values pass bit for bit, "b10" sorts before "b9".
  EXPECT_EQ(slot(p, 0, 0), R"({"b10":{"coordinates":[2,0,1,3,0,1,2,1,1],"indices":[0,1,2]},)"
                           R"("b9":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2],"kind":"a"}})");
  // The building keeps its negative zero in the leaf; the context vertex loses it.
  EXPECT_EQ(p.hashes[0], composed({leaf_hex({2, 0, 1, 3, 0, 1, 2, 1, 1}, {0, 1, 2}),
                                   leaf_hex({-0.0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2})}));
  EXPECT_NE(p.hashes[0], composed({leaf_hex({2, 0, 1, 3, 0, 1, 2, 1, 1}, {0, 1, 2}),
                                   leaf_hex({0.0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2})}));
  EXPECT_EQ(slot(p, 0, 1), R"({"c1":{"coordinates":[0,5,0,1,5,0,0,6,0],"indices":[0,1,2]}})");
  EXPECT_EQ(p.hashes[1], composed({leaf_hex({0.0, 5, 0, 1, 5, 0, 0, 6, 0}, {0, 1, 2})}));
  // No terrain, vegetation or ground materials in this site: absent slots, empty hashes.
  for (std::size_t s : {2, 3, 4}) {
    EXPECT_EQ(p.arena_offsets[s], p.arena_offsets[s + 1]);
    EXPECT_EQ(p.hashes[s], "");
  }
  // Tile 1: "x" has an index equal to its vertex count, so the slot hash is empty but it is
  // written; "cp" has no coordinates of its own and passes through from the document.
  EXPECT_EQ(slot(p, 1, 0), R"({"b10":{"coordinates":[11,-5,1,11.5,-5,1,11,-4,1],"indices":[0,1,2]},)"
                           R"("x":{"coordinates":[10,-5,0,10.5,-5,0,10,-4,0],"indices":[0,1,3]}})");
  // hashes[5] is tile 1, slot 0. It is empty because "x" has an index out of range.
  EXPECT_EQ(p.hashes[5], "");
  EXPECT_EQ(slot(p, 1, 1), R"({"c1":{"coordinates":[10,0,0,10.5,0,0,10,1,0],"indices":[0,1,2]},)"
                           R"("cp":{"coordinates":[1,2,3],"indices":[0,0,0],"note":0}})");
  // The slot hash is empty because "cp" has no packed coordinates and so no leaf.
  EXPECT_EQ(p.hashes[6], "");
}

// Recomputes a slot's hash from its text alone: every mesh read back, its leaf taken, composed.
std::string hash_from_text(const std::string& text) {
  std::vector<std::string> leaves;
  const Value slot_value = parse(text);
  // Meshes are read back in the slot's text order, which is id order, so the leaves compose as the
  // arena did.
  for (const auto& m : slot_value.as_object()) {
    std::vector<double> c;
    for (const Value& v : m.value.find("coordinates")->as_array()) c.push_back(v.to_double());
    std::vector<std::uint32_t> i;
    for (const Value& v : m.value.find("indices")->as_array()) i.push_back(static_cast<std::uint32_t>(v.as_u64()));
    leaves.push_back(leaf_hex(c, i));
  }
  return composed(leaves);
}

TEST(SiteArena, SlotHashIsTheHashOfTheWrittenMeshes) {
  Site site;
  // Tile 1 is narrowed to b10 and c1, both hashable, so both slot hashes exist. The memo is then
  // rebuilt for the new members.
  site.assignment.members[1] = {1};
  site.assignment.context[1] = {0};
  site.layers.leaf_memo = layers::LeafMemo::for_assignment(site.assignment);
  ArenaParts p = site.joined(1, 2);
  EXPECT_EQ(p.hashes[0], hash_from_text(slot(p, 0, 0)));
  EXPECT_EQ(p.hashes[1], hash_from_text(slot(p, 0, 1)));
  // The cells were filled by the first query and serve the second.
  ASSERT_NE(site.layers.leaf_memo.geometry_leaves[1][0].get(), nullptr);
  EXPECT_EQ(site.joined(1, 2).hashes, p.hashes);
}

TEST(SiteArena, AbsentAndEmptySlots) {
  Site site;
  // With no context texts, slot 1 is absent and written as nothing. An empty member list still
  // writes "{}" for slot 0, with an empty hash.
  site.layers.context_texts.reset();
  site.assignment.members[0].clear();
  site.layers.leaf_memo = layers::LeafMemo::for_assignment(site.assignment);
  // Each tile has a vegetation entry list. Tile 0's is empty, so it is written "{}".
  site.layers.vegetation_entries = std::vector<TileEntries>(2);
  (*site.layers.vegetation_entries)[1].entries = {TileEntries::entry("tree", Value(std::uint64_t{1}))};
  site.layers.ground_material_entries = std::vector<TileEntries>(2);
  (*site.layers.ground_material_entries)[0].layer_hash = std::string(64, 'a');  // no entries: not reported
  (*site.layers.ground_material_entries)[1].entries = {TileEntries::entry("grass", parse("{}"))};
  (*site.layers.ground_material_entries)[1].layer_hash = std::string(64, 'b');
  ArenaParts p = site.joined(0, 2);
  EXPECT_EQ(slot(p, 0, 0), "{}");
  EXPECT_EQ(p.hashes[0], "");
  EXPECT_EQ(slot(p, 0, 1), "");  // no context texts: absent
  EXPECT_EQ(slot(p, 0, 3), "{}");
  EXPECT_EQ(slot(p, 1, 3), R"({"tree":1})");
  // hashes[8] is tile 1, slot 3.
  EXPECT_EQ(p.hashes[8], "");  // vegetation never hashed
  EXPECT_EQ(slot(p, 0, 4), "{}");
  EXPECT_EQ(p.hashes[4], "");
  EXPECT_EQ(slot(p, 1, 4), R"({"grass":{}})");
  // hashes[9] is tile 1, slot 4, and it carries the layer hash given above.
  EXPECT_EQ(p.hashes[9], std::string(64, 'b'));
}

TEST(SiteArena, FacadeSelections) {
  Site site;
  // When every member of tile 1 is a target (the repeated "b10" is accepted), the facade slots
  // equal the joined tile's slots.
  std::vector<std::string> all = {"b10", "x", "b10"};
  auto p = arena::facade_body(site.assignment, 2, site.layers, site.documents, 1, all);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(slot(*p, 0, 0), slot(site.joined(1, 2), 0, 0));
  EXPECT_EQ(slot(*p, 0, 1), slot(site.joined(1, 2), 0, 1));
  // No target: every member moves among the context entries, sorted together by id.
  p = arena::facade_body(site.assignment, 2, site.layers, site.documents, 1, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(slot(*p, 0, 0), "{}");
  EXPECT_EQ(p->hashes[0], "");
  EXPECT_EQ(slot(*p, 0, 1), R"({"b10":{"coordinates":[11,-5,1,11.5,-5,1,11,-4,1],"indices":[0,1,2]},)"
                            R"("c1":{"coordinates":[10,0,0,10.5,0,0,10,1,0],"indices":[0,1,2]},)"
                            R"("cp":{"coordinates":[1,2,3],"indices":[0,0,0],"note":0},)"
                            R"("x":{"coordinates":[10,-5,0,10.5,-5,0,10,-4,0],"indices":[0,1,3]}})");
  // A building replaces a context entry of the same id.
  site.assignment.context_geometry.ids[0] = "b10";
  site.context = IdMap(parse(R"({"b10":{"indices":[0,1,2]},"cp":{}})").as_object());
  site.layers.context_texts = *MeshGroup::prepare(site.assignment.context_geometry.ids, site.context, "context-geometry");
  std::vector<std::string> only_x = {"x"};
  p = arena::facade_body(site.assignment, 2, site.layers, site.documents, 1, only_x);
  ASSERT_TRUE(p.has_value());
  // The moved building b10 takes the place of the context "b10". "cp", now {}, is written as its
  // document gives it.
  EXPECT_EQ(slot(*p, 0, 1), R"({"b10":{"coordinates":[11,-5,1,11.5,-5,1,11,-4,1],"indices":[0,1,2]},"cp":{}})");
  // Without building texts: refused as soon as a member is outside the targets, absent slot 0
  // when every member is a target.
  site.layers.geometry_texts.reset();
  EXPECT_EQ(arena::facade_body(site.assignment, 2, site.layers, site.documents, 1, only_x).error(),
            "facade buildings are absent");
  std::vector<std::string> both = {"x", "b10"};
  p = arena::facade_body(site.assignment, 2, site.layers, site.documents, 1, both);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(slot(*p, 0, 0), "");
  // The largest index is refused with its own message instead of overflowing into a range. Index 2
  // fails the range check as tiles 2..3.
  EXPECT_EQ(arena::facade_body(site.assignment, 2, site.layers, site.documents,
                               std::numeric_limits<std::uint64_t>::max(), both)
                .error(),
            "facade tile index exceeds its range");
  EXPECT_EQ(arena::facade_body(site.assignment, 2, site.layers, site.documents, 2, both).error(),
            "tiles 2..3 are not a range of the 2 tiles the site was assigned over");
}

TEST(SiteArena, FirstFailingTileWins) {
  Site site;
  // Both tiles now name context entry 1, renamed to an id that no group holds. The newline is
  // escaped in the message.
  site.assignment.context = {{1}, {1}};
  site.assignment.context_geometry.ids[1] = "c\n";
  site.layers.leaf_memo = layers::LeafMemo::for_assignment(site.assignment);
  EXPECT_EQ(site.direct(0, 2).error(), R"(context-geometry: the prepared site names "c\n" but the group does not hold it)");
  // With one worker the same message comes back, so the reported failure does not depend on the
  // schedule.
  oneapi::tbb::task_arena(1).execute([&] {
    EXPECT_EQ(site.direct(0, 2).error(), R"(context-geometry: the prepared site names "c\n" but the group does not hold it)");
  });
  // The range itself succeeds, holding both tiles' failures. Renaming the id back afterwards does
  // not change results already computed, and join reports the first failure.
  auto r = site.range(0, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)[0].has_value());
  EXPECT_FALSE((*r)[1].has_value());
  site.assignment.context_geometry.ids[1] = "cp";
  EXPECT_EQ(ArenaParts::join(std::move(*r)).error(),
            R"(context-geometry: the prepared site names "c\n" but the group does not hold it)");
  // No context document at all.
  site.documents[1] = nullptr;
  EXPECT_EQ(ArenaParts::join(std::move(*site.range(1, 2))).error(),
            R"(context-geometry: the prepared site names "cp" but the group does not hold it)");
  EXPECT_EQ(site.direct(1, 2).error(), R"(context-geometry: the prepared site names "cp" but the group does not hold it)");
}

TEST(SiteArenaJoin, FourGiBBoundaryOnTheOffsets) {
  // Slot ends are taken as given, so the boundary is checked without a 4 GiB buffer.
  const auto tile = [](std::uint64_t last) {
    TileBodies b;
    b.slot_ends = {0, 0, 0, 0, last};
    return TileResult(std::move(b));
  };
  std::vector<TileResult> ok;
  ok.push_back(tile(4294967295u));
  auto j = ArenaParts::join(std::move(ok));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->arena_offsets.back(), 4294967295u);
  std::vector<TileResult> over;
  over.push_back(tile(4294967296u));
  EXPECT_EQ(ArenaParts::join(std::move(over)).error(), "the site arena exceeds 4 GiB");
  // A real tile of 3 bytes moves the next tile's base.
  std::vector<TileResult> moved;
  TileBodies three;
  three.bytes = "{}x";
  three.slot_ends = {2, 2, 2, 3, 3};
  moved.push_back(std::move(three));
  // Three bytes from the first tile plus 4294967293 make 4294967296, which overflows. The error
  // message of the third tile is not reported.
  moved.push_back(tile(4294967293u));
  moved.push_back(TileResult(std::unexpected(std::string("later"))));
  EXPECT_EQ(ArenaParts::join(std::move(moved)).error(), "the site arena exceeds 4 GiB");
}

TEST(SiteArena, GroundSlotFromTheSlices) {
  Site site;
  using ql_geo::tiling::terrain::TileMesh;
  ql_geo::tiling::terrain::SlicedTerrain sliced;
  // The fields are id, an empty member, coordinates, indices, an optional verbatim value, and a
  // flag. The sibling "indices" [9,9,9] does not replace the mesh's own [0,1,2], while "material"
  // is written.
  TileMesh own{"t", {}, {0, 0, 0, 2, 0, 0, 0, 2, 1}, {0, 1, 2}, std::nullopt, false};
  own.siblings.push_back({"material", Value(std::string("soil"))});
  own.siblings.push_back({"indices", parse("[9,9,9]")});
  // The verbatim mesh is written from its value, with -0.0 coming out 0.
  TileMesh verbatim{"A", {}, {}, {}, parse(R"({"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2],"z":-0.0})"), false};
  TileMesh bare{"m", {}, {0, 0, 0, 2, 0, 0}, {}, std::nullopt, false};
  sliced.tiles = {{}, {own, verbatim, bare}};
  site.layers.terrain = ql_geo::tiling::terrain_handle::TerrainSlice::make(std::move(sliced));
  ArenaParts p = site.joined(0, 2);
  EXPECT_EQ(slot(p, 0, 2), "{}");
  // Ids sort bytewise ("A", "m", "t"). "m" has no indices and is written with []. Tile 0 has no
  // slices, so it writes "{}".
  EXPECT_EQ(slot(p, 1, 2), R"({"A":{"coordinates":[0,0,0,1,0,0,0,1,0],"indices":[0,1,2],"z":0},)"
                           R"("m":{"coordinates":[0,0,0,1,0,0],"indices":[]},)"
                           R"("t":{"coordinates":[0,0,0,1,0,0,0,2,1],"indices":[0,1,2],"material":"soil"}})");
  // The slot hash composes the leaves in the same id order as the written text.
  EXPECT_EQ(p.hashes[7], composed({leaf_hex({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}), leaf_hex({0, 0, 0, 1, 0, 0}, {}),
                                   leaf_hex({0, 0, 0, 1, 0, 0, 0, 2, 1}, {0, 1, 2})}));
}

// A larger site with many tiles sharing buildings, for the schedule tests.
Site many_tiles(std::size_t tiles) {
  // Forty buildings, each tile taking members from t%7 with a step of 1+t%3. For example, tile 4
  // takes 4, 6, …, 38, and each tile has a slightly different frame.
  Site site;
  std::vector<std::pair<std::string, std::vector<double>>> b;
  for (std::size_t i = 0; i < 40; ++i) {
    const double x = static_cast<double>(i) * 1.25;
    b.push_back({"b" + std::to_string(i), {x, 0, 0, x + 1, 0, 0, x, 1, 2.5}});
  }
  site.assignment.buildings = group(b);
  std::string doc = "{";
  for (std::size_t i = 0; i < 40; ++i) doc += (i ? "," : "") + std::string(R"("b)") + std::to_string(i) + R"(":{"indices":[0,1,2]})";
  doc += "}";
  site.geometries = IdMap(parse(doc).as_object());
  site.assignment.frames.clear();
  site.assignment.members.clear();
  site.assignment.context.clear();
  for (std::size_t t = 0; t < tiles; ++t) {
    site.assignment.frames.push_back(TileFrame{"t" + std::to_string(t), {}, 1.0 - 0.001 * t, 3.0 * t, -1.0 * t, 512, 512});
    std::vector<std::size_t> m;
    for (std::size_t i = t % 7; i < 40; i += 1 + t % 3) m.push_back(i);
    site.assignment.members.push_back(m);
    site.assignment.context.push_back({0});
  }
  site.layers.leaf_memo = layers::LeafMemo::for_assignment(site.assignment);
  site.layers.geometry_texts = *MeshGroup::prepare(site.assignment.buildings.ids, site.geometries, "geometries");
  return site;
}

TEST(SiteArena, SameBodiesWithOneWorkerAndWithMany) {
  // Two separate sites, so the serial and pooled runs do not share leaf cells.
  Site one = many_tiles(64), many = many_tiles(64);
  ArenaParts serial;
  oneapi::tbb::task_arena(1).execute([&] { serial = one.joined(0, 64); });
  ArenaParts pooled = many.joined(0, 64);
  // Runs of tiles of every length, on one worker and on the pool, against the per-tile join.
  for (std::uint64_t s : {0, 1, 7, 63})
    for (std::uint64_t e : {s, s + 1, std::uint64_t{64}}) {
      ArenaParts j = many.joined(s, e);
      oneapi::tbb::task_arena(1).execute([&] { many.expect_direct(s, e, j); });
      // The direct writer is also checked under ql_base::parallel::serial.
      ql_base::parallel::serial([&] { many.expect_direct(s, e, j); });
    }
  EXPECT_EQ(pooled.bytes, serial.bytes);
  EXPECT_EQ(pooled.arena_offsets, serial.arena_offsets);
  EXPECT_EQ(pooled.hashes, serial.hashes);
  EXPECT_FALSE(serial.hashes[0].empty());
}

TEST(SiteArena, CellsSharedByConcurrentQueries) {
  // Plain threads, each writing on its own one-slot pool, ask for overlapping ranges of one
  // site at once: the leaf cells are the only shared writes (run under ThreadSanitizer).
  Site reference = many_tiles(32), shared = many_tiles(32);
  ArenaParts expected;
  oneapi::tbb::task_arena(1).execute([&] { expected = reference.joined(0, 32); });
  std::vector<ArenaParts> got(4);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k)
    threads.emplace_back([&, k] { oneapi::tbb::task_arena(1).execute([&] { got[k] = shared.joined(0, 32); }); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.bytes, expected.bytes);
    EXPECT_EQ(g.hashes, expected.hashes);
  }
}

}  // namespace site_arena_test

namespace site_arena_test {

// An empty map finds nothing.
TEST(SiteArena, IdMapKeepsFirstPlaceAndLaterValueAcrossGrowth) {
  IdMap m;
  EXPECT_EQ(m.find("a"), nullptr);
  // Enough keys to grow the index several times; every key is given twice, the second time
  // after all others, with a new value.
  for (int round = 0; round < 2; ++round)
    for (std::uint64_t k = 0; k < 1000; ++k) m.insert_or_assign("k" + std::to_string(k), Value(k + 1000 * round));
  ASSERT_EQ(m.size(), 1000u);
  for (std::uint64_t k = 0; k < 1000; ++k) {
    // Members keep their first insertion order, and the values are those of the second round.
    EXPECT_EQ(m.members()[k].key, "k" + std::to_string(k));
    const Value* v = m.find("k" + std::to_string(k));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_u64(), k + 1000);
  }
  EXPECT_EQ(m.find("k1000"), nullptr);
  EXPECT_EQ(m.find(""), nullptr);
  // The copy keeps its own members, so a later change to m leaves the copy's "k5" at 1005.
  const IdMap copy = m;  // a copy answers on its own members
  m.insert_or_assign("k5", Value(std::uint64_t{7}));
  EXPECT_EQ(copy.find("k5")->as_u64(), 1005u);
  EXPECT_EQ(m.find("k5")->as_u64(), 7u);
}

}  // namespace site_arena_test
