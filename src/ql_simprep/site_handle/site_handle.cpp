/*
 * Assembles a Site from a tile assignment, the tile list, the config and the input documents, then
 * answers per-tile queries against it. Site::build first prepares the building and context mesh
 * groups. It then builds the terrain, vegetation and ground-material layers concurrently and
 * reports their failures in a fixed order. Finally it drops the layer documents and strips the
 * packed geometry from the mesh documents it keeps. The query methods read the built site only.
 * identity first tries to compose each group hash from per-member leaf digests cached in the leaf
 * memo. It falls back to assembling the whole tile geometry when a member cannot be handled that
 * way.
 */
#include "ql_simprep/site_handle/site_handle.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/tiling/ground/ground.hpp"
#include "ql_geo/tiling/site_assign/arena/arena.hpp"
#include "ql_geo/tiling/site_assign/layers/text/text.hpp"
#include "ql_geo/tiling/terrain/terrain.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"
#include "ql_geo/tiling/vegetation/vegetation.hpp"

namespace ql_simprep::site_handle {

namespace json = ql_base::json;
namespace tiling = ql_geo::tiling;
using tiling::site_assign::PackedGroup;
using tiling::site_assign::layers::LeafMemo;
using tiling::site_assign::layers::text::TileEntries;
using tiling::terrain_handle::SliceKey;
using tiling::terrain_handle::TerrainSlice;

// Absent text is not an error and gives an empty optional. A parse failure is prefixed with the
// slot name, and valid JSON that is not an object is refused.
std::expected<std::optional<json::Object>, std::string> parse_group(std::optional<std::string_view> text,
                                                                    std::string_view name) {
  if (!text) return std::optional<json::Object>();
  auto value = json::parse(*text);
  if (!value) return std::unexpected(std::string(name) + ": " + value.error().message());
  if (!value->is_object()) return std::unexpected(std::string(name) + " must be a JSON object");
  return std::optional<json::Object>(std::move(value->as_object()));
}

namespace {

// The group of one mesh slot: what the reader made of it, else prepared here from a document the
// site holds whole, else none.
std::expected<std::optional<MeshGroup>, std::string> slot_group(MeshGroupRead read, const std::optional<IdMap>& document,
                                                                 const PackedGroup& packed, std::string_view key) {
  // A read the reader attempted decides the slot, failure included. Only when it made no attempt
  // is the group prepared from a document the site holds.
  if (read) {
    if (!*read) return std::unexpected(std::move(read->error()));
    return std::optional<MeshGroup>(std::move(**read));
  }
  if (!document) return std::optional<MeshGroup>();
  auto prepared = MeshGroup::prepare(packed.ids, *document, key);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::optional<MeshGroup>(std::move(*prepared));
}

// Drops "coordinates" and then "indices" from the entry of every packed member with a non-empty
// span: the prepared group carries that geometry, and the site keeps the rest of the entry.
void strip_geometry(IdMap& document, const PackedGroup& packed) {
  // carried holds views into packed.ids, so those ids must outlive this function. Members whose
  // span is empty keep their coordinates and indices.
  std::unordered_set<std::string_view> carried;
  for (std::size_t i = 0; i < packed.size(); ++i)
    if (packed.offsets[i + 1] > packed.offsets[i]) carried.insert(packed.ids[i]);
  if (carried.empty()) return;
  // The members are moved out so entries can be edited in place, then wrapped again as an IdMap at
  // the end. Entries that are not objects are left alone.
  json::Object members = std::move(document).take_members();
  for (json::Member& m : members) {
    if (!m.value.is_object() || !carried.contains(m.key)) continue;
    json::Object& entry = m.value.as_object();
    for (std::string_view drop : {std::string_view("coordinates"), std::string_view("indices")}) {
      auto it = std::find_if(entry.begin(), entry.end(), [&](const json::Member& e) { return e.key == drop; });
      // Only the first member with each key is erased.
      if (it != entry.end()) entry.erase(it);
    }
  }
  document = IdMap(std::move(members));
}

// Only double quotes and backslashes are escaped; for example, the key a"b is listed as "a\"b".
std::string uuid_keys_message(const std::vector<std::string>& keys) {
  std::string m =
      "ground_materials keys must be material names (e.g. 'asphalt', 'vegetation', 'water', 'concrete', 'soil'), "
      "not UUIDs. UUID keys found: [";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) m += ", ";
    m += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') m += '\\';
      m += c;
    }
    m += '"';
  }
  m += ']';
  return m;
}

// Position of `id` in a list sorted by tile id in byte order, or npos.
template <class T>
std::size_t find_tile(const std::vector<T>& sorted, std::string_view id) {
  // The caller's list must be sorted by tile_id in byte order for lower_bound to work. The
  // equality check turns a nearest-greater hit into npos.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                             [](const T& e, std::string_view key) { return std::string_view(e.tile_id) < key; });
  if (it == sorted.end() || it->tile_id != id) return std::string_view::npos;
  return static_cast<std::size_t>(it - sorted.begin());
}

// With a terrain handle, the slice is keyed by margin, tiles, solids, frame scales and config, and
// a handle already marked invalid returns its message. Without a handle, ground_geometry must be
// present; build calls this only when one of the two exists.
std::expected<std::shared_ptr<const TerrainSlice>, std::string> slice_terrain(
    const Site& site, const std::optional<json::Object>& ground_geometry, std::optional<double> margin,
    SiteTerrain* handle) {
  const std::vector<std::optional<tiling::site_assign::Box>> solids =
      site.assignment.terrain_solids(site.assignment.tile_count());
  if (handle) {
    if (handle->invalid()) return std::unexpected(*handle->invalid());
    SliceKey key;
    key.terrain_margin_m = margin;
    key.tiles = site.tiles;
    key.solids.assign(solids.begin(), solids.end());
    key.scales.reserve(site.assignment.frames.size());
    for (const auto& frame : site.assignment.frames) key.scales.push_back(frame.scale);
    key.config = site.config;
    return handle->slice(key);
  }
  if (auto checked = tiling::terrain::validate_terrain(*ground_geometry); !checked)
    return std::unexpected(checked.error().message());
  const auto slicer = tiling::terrain_prepare::TerrainSlicer::from_document(*ground_geometry);
  auto sliced = slicer.slice(site.tiles, site.config, margin, solids, std::nullopt);
  if (!sliced) return std::unexpected(sliced.error().message());
  return std::shared_ptr<const TerrainSlice>(TerrainSlice::make(std::move(*sliced)));
}

// Gives one entry list per site tile, in site order. A tile with no vegetation refs stays empty.
// Each parallel task writes only its own out[t]. find_tile assumes the refs come sorted by tile
// id.
std::expected<std::vector<TileEntries>, std::string> vegetation_layer(const Site& site, const json::Object& vegetation,
                                                                      const json::Value& polygon) {
  auto refs = tiling::vegetation::assign_vegetation_refs(vegetation, site.tiles, polygon, site.config);
  if (!refs) return std::unexpected(refs.error().message());
  std::vector<TileEntries> out(site.tiles.size());
  ql_base::parallel::for_each_index(site.tiles.size(), [&](std::size_t t) {
    const std::size_t at = find_tile(*refs, site.tiles[t].tile_id);
    if (at == std::string_view::npos) return;
    const auto& features = (*refs)[at].features;
    out[t].entries.reserve(features.size());
    for (const json::Member* m : features) out[t].entries.push_back(TileEntries::entry(m->key, m->value));
  });
  return out;
}

// UUID-looking keys are refused before any assignment, with all of them listed. A tile gets a
// layer_hash only if its layer object has members and the hash call succeeds; otherwise the hash
// stays unset.
std::expected<std::vector<TileEntries>, std::string> ground_material_layer(const Site& site,
                                                                           const json::Object& ground_materials,
                                                                           const json::Value& polygon) {
  if (auto uuids = tiling::ground::validate_ground_material_keys(ground_materials); !uuids.empty())
    return std::unexpected(uuid_keys_message(uuids));
  auto assigned = tiling::ground::assign_ground_materials_to_tiles(ground_materials, site.tiles, polygon, site.config);
  // Each distinct tile id's layer object, as the value the layer hash reads.
  std::vector<json::Value> objects;
  objects.reserve(assigned.size());
  for (auto& tile : assigned) objects.emplace_back(std::move(tile.layers));
  std::vector<TileEntries> out(site.tiles.size());
  ql_base::parallel::for_each_index(site.tiles.size(), [&](std::size_t t) {
    const std::size_t at = find_tile(assigned, site.tiles[t].tile_id);
    if (at == std::string_view::npos) return;  // no layers: no entries, no hash
    const json::Value& layers = objects[at];
    const json::Object& members = layers.as_object();
    out[t].entries.reserve(members.size());
    for (const json::Member& m : members) out[t].entries.push_back(TileEntries::entry(m.key, m.value));
    if (!members.empty())
      if (auto hash = ql_geo::geo_hash_ground::ground_materials_layer_hash(layers)) out[t].layer_hash = std::move(*hash);
  });
  return out;
}

}  // namespace

std::expected<Site, std::string> Site::build(SiteAssignment assignment, std::vector<TileEntry> tiles,
                                             TilingConfig config, SiteDocuments documents,
                                             const json::Value& polygon, std::optional<double> terrain_margin_m,
                                             MeshGroupRead geometries, MeshGroupRead context_geometry,
                                             SiteTerrain* terrain) {
  // The layers index per tile by position in this list, so a count that differs from the
  // assignment's is refused before any work.
  if (tiles.size() != assignment.tile_count())
    return std::unexpected("the layers need the " + std::to_string(assignment.tile_count()) +
                           " tiles the site was assigned over, got " + std::to_string(tiles.size()));
  Site site{std::move(assignment), std::move(tiles), config, std::move(documents), {}};
  // These are recorded before the reads are moved into slot_group, because the stripping step at
  // the end depends on them.
  const bool read_geometries = geometries.has_value(), read_context = context_geometry.has_value();

  auto geometry_group =
      slot_group(std::move(geometries), site.documents.geometries, site.assignment.buildings, "geometries");
  if (!geometry_group) return std::unexpected(std::move(geometry_group.error()));
  site.layers.geometry_texts = std::move(*geometry_group);
  auto context_group = slot_group(std::move(context_geometry), site.documents.context_geometry,
                                  site.assignment.context_geometry, "context-geometry");
  if (!context_group) return std::unexpected(std::move(context_group.error()));
  site.layers.context_texts = std::move(*context_group);

  // The three layers only read the site: built side by side, their failures reported in the
  // order terrain, vegetation, ground materials.
  std::optional<std::expected<std::shared_ptr<const TerrainSlice>, std::string>> slice;
  std::optional<std::expected<std::vector<TileEntries>, std::string>> vegetation, ground_materials;
  {
    ql_base::parallel::TaskGroup tasks;
    if (site.documents.ground_geometry || terrain)
      tasks.spawn([&] { slice = slice_terrain(site, site.documents.ground_geometry, terrain_margin_m, terrain); });
    if (site.documents.vegetation)
      tasks.spawn([&] { vegetation = vegetation_layer(site, *site.documents.vegetation, polygon); });
    // Ground materials are built on the calling thread while the spawned tasks run. wait() must
    // come before any result is read, since the tasks write through references to these locals and
    // to site.
    if (site.documents.ground_materials)
      ground_materials = ground_material_layer(site, *site.documents.ground_materials, polygon);
    tasks.wait();
  }
  if (slice) {
    if (!*slice) return std::unexpected(std::move(slice->error()));
    site.layers.terrain = std::move(**slice);
  }
  if (vegetation) {
    if (!*vegetation) return std::unexpected(std::move(vegetation->error()));
    site.layers.vegetation_entries = std::move(**vegetation);
  }
  if (ground_materials) {
    if (!*ground_materials) return std::unexpected(std::move(ground_materials->error()));
    site.layers.ground_material_entries = std::move(**ground_materials);
  }

  // A slot without prepared texts never reaches its memo cells, because group_identity returns
  // early for it, so those leaves are cleared.
  site.layers.leaf_memo = LeafMemo::for_assignment(site.assignment);
  if (!site.layers.geometry_texts) site.layers.leaf_memo.geometry_leaves.clear();
  if (!site.layers.context_texts) site.layers.leaf_memo.context_leaves.clear();

  // These three documents are only inputs to the layers just built. Terrain, vegetation and ground
  // materials are read from the layers from here on.
  site.documents.ground_geometry.reset();
  site.documents.vegetation.reset();
  site.documents.ground_materials.reset();
  // A document the group reader read is already kept without the packed geometry.
  if (site.documents.geometries && !read_geometries)
    strip_geometry(*site.documents.geometries, site.assignment.buildings);
  if (site.documents.context_geometry && !read_context)
    strip_geometry(*site.documents.context_geometry, site.assignment.context_geometry);
  return site;
}

namespace {

// Appends "key":[...] with each id written as a JSON string through push_string.
void push_ids(std::string& out, std::string_view key, const std::vector<std::string_view>& ids) {
  out += '"';
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::push_string(out, ids[i]);
  }
  out += ']';
}

}  // namespace

// Keys are written in a fixed order. solids_bbox is null when the tile has none, else four
// numbers. Any refusal from assignment.tile_ids is returned as is.
std::expected<std::string, std::string> Site::tile_ids_document(std::size_t tile) const {
  auto ids = assignment.tile_ids(tile);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::string out = "{\"tile_id\":";
  json::push_string(out, ids->tile_id);
  out += ',';
  push_ids(out, "members", ids->members);
  out += ',';
  push_ids(out, "core", ids->core);
  out += ',';
  push_ids(out, "shrink_band", ids->shrink_band);
  out += ',';
  push_ids(out, "demoted", ids->demoted);
  out += ',';
  push_ids(out, "context", ids->context);
  out += ",\"solids_bbox\":";
  if (!ids->solids_bbox) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) out += ',';
      json::write_plain(out, json::Value((*ids->solids_bbox)[i]));  // a non-finite bound is null
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Produces a JSON array in tile order. The first tile that fails aborts the whole document.
std::expected<std::string, std::string> Site::all_tile_ids_document() const {
  std::string out = "[";
  for (std::size_t p = 0; p < assignment.tile_count(); ++p) {
    auto one = tile_ids_document(p);
    if (!one) return std::unexpected(std::move(one.error()));
    if (p) out += ',';
    out += *one;
  }
  out += ']';
  return out;
}

// Vertices are written into one buffer in member order, and offsets count doubles, with a leading
// 0 and one entry per member. Only x is scaled, and z is copied unchanged. With scale 2, dx 10 and
// dy 0, the vertex (1, 2, 3) becomes (12, 2, 3).
std::expected<Site::TileCoords, std::string> Site::tile_coords(std::uint64_t tile) const {
  if (tile >= assignment.tile_count())
    return std::unexpected("tile index " + std::to_string(tile) + " is outside the " +
                           std::to_string(assignment.tile_count()) + " tiles");
  const auto& frame = assignment.frames[tile];
  const auto& members = assignment.members[tile];
  const PackedGroup& group = assignment.buildings;
  std::size_t total = 0;
  // Truncating to whole vertices here, as in the loop below, makes total exactly the number of
  // doubles written. An 8-double span counts as 6.
  for (std::size_t m : members) total += static_cast<std::size_t>(group.offsets[m + 1] - group.offsets[m]) / 3 * 3;
  TileCoords out;
  out.coordinates.resize(total);
  out.offsets.reserve(members.size() + 1);
  out.offsets.push_back(0);
  // A frame equal to the site frame on an axis keeps every bit there, negative zeros included:
  // the multiplication is skipped at scale exactly 1 and each addition at an offset exactly 0.
  const double scale = frame.scale, dx = frame.dx, dy = frame.dy;
  const bool mul = scale != 1.0, addx = dx != 0.0, addy = dy != 0.0;
  double* w = out.coordinates.data();
  for (std::size_t m : members) {
    const auto span = tiling::site_assign::layers::packed_range(group, m);
    const std::size_t n = span.size() / 3 * 3;  // a trailing partial vertex is not written
    for (std::size_t i = 0; i < n; i += 3) {
      double x = span[i], y = span[i + 1];
      if (mul) x = x * scale;
      if (addx) x = x + dx;
      if (addy) y = y + dy;
      *w++ = x;
      *w++ = y;
      *w++ = span[i + 2];
    }
    out.offsets.push_back(static_cast<std::uint64_t>(w - out.coordinates.data()));
  }
  return out;
}

// Maps the assignment's undecidable context indices to their ids, in the assignment's order.
std::vector<std::string> Site::undecidable_context_ids() const {
  std::vector<std::string> out;
  out.reserve(assignment.undecidable_context.size());
  for (std::size_t i : assignment.undecidable_context) out.push_back(assignment.context_geometry.ids[i]);
  return out;
}

// start == end is an empty range and passes. A tile list whose size differs from the assignment's
// fails every range.
std::expected<void, std::string> Site::check_range(std::uint64_t start, std::uint64_t end) const {
  const std::size_t n = assignment.tile_count();
  if (tiles.size() != n || start > end || end > n)
    return std::unexpected("tiles " + std::to_string(start) + ".." + std::to_string(end) + " are not a range of the " +
                           std::to_string(n) + " tiles the site was assigned over");
  return {};
}

namespace {

// mask bits are 1 for buildings, 2 for context, 4 for ground geometry, 8 for vegetation and 16 for
// ground materials. hashes holds the building hash, then the context hash.
struct TileIdentity {
  std::uint8_t mask = 0;
  std::array<std::string, 2> hashes;
};

// The tile's identity through its built geometry: the route that words every failure.
std::expected<TileIdentity, std::string> identity_through_geometry(const Site& site, std::size_t tile) {
  using tiling::site_assign::layers::GeometrySelector;
  // This is the slow route: the full tile geometry is built with every selector. Its errors become
  // the tile's answer, and its presence bits come from the assembled groups.
  auto geometry = tiling::site_assign::layers::tile_geometry_inner(
      site.assignment, tile, site.layers, site.documents.geometries ? &*site.documents.geometries : nullptr,
      site.documents.context_geometry ? &*site.documents.context_geometry : nullptr, GeometrySelector::All);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  const auto meshes = [](const auto& group) { return group && !group->empty(); };
  const auto entries = [](const auto& source) {
    return source && source->tile_entries() && !source->tile_entries()->entries.empty();
  };
  TileIdentity out;
  if (meshes(geometry->geometries)) out.mask |= 1;
  if (meshes(geometry->context_geometry)) out.mask |= 2;
  if (meshes(geometry->ground_geometry)) out.mask |= 4;
  if (entries(geometry->vegetation)) out.mask |= 8;
  if (entries(geometry->ground_materials)) out.mask |= 16;
  out.hashes = geometry->mesh_group_hashes();
  return out;
}

// One mesh group's hash of a tile straight from the site's layers: the leaves the tile geometry
// would give (the re-anchored coordinates are only made for a leaf not yet in its cell), composed,
// so no tile geometry is assembled; the composition sorts the leaves, so the id order the geometry
// keeps is not needed. The leaves' texts share one buffer. None when a member is one the geometry
// route refuses.
std::optional<std::string> group_identity(const Site& site, std::size_t tile, bool context,
                                          std::vector<double>& scratch) {
  namespace layers = tiling::site_assign::layers;
  // A slot without prepared texts hashes to "" without looking at members. nullopt means some
  // member needs the geometry route: its index is beyond the prepared meshes, or its id is missing
  // from the kept document.
  const auto& texts = context ? site.layers.context_texts : site.layers.geometry_texts;
  if (!texts) return std::string();
  const PackedGroup& group = context ? site.assignment.context_geometry : site.assignment.buildings;
  const std::vector<std::size_t>& list = context ? site.assignment.context[tile] : site.assignment.members[tile];
  const auto& slim = context ? site.documents.context_geometry : site.documents.geometries;
  const auto& frame = site.assignment.frames[tile];
  std::string hex;
  // Each leaf digest takes 64 hex characters, and the slicing below relies on that width.
  hex.reserve(64 * list.size());
  bool every_leaf = true;
  for (std::size_t place = 0; place < list.size(); ++place) {
    const std::size_t i = list[place];
    if (i >= texts->meshes.size() || !slim || !slim->find(group.ids[i])) return std::nullopt;
    if (!every_leaf) continue;  // the hash is "" already; later members may still be refused
    const auto& indices = texts->meshes[i].indices;
    const auto leaf = [&] {
      if (context)
        layers::reanchor_context(layers::packed_range(group, i), frame, scratch);
      else
        layers::reanchor_building(layers::packed_range(group, i), frame, scratch);
      return layers::leaf_digest(scratch, indices);
    };
    layers::LeafCell* cell = context ? site.layers.leaf_memo.context_cell(tile, place)
                                     : site.layers.leaf_memo.geometry_cell(tile, place);
    // A memo cell computes the digest once and serves it afterwards. Without a cell, the member is
    // re-anchored into scratch and digested on every call.
    const layers::Leaf digest = cell ? cell->get_or_init(leaf) : leaf();
    if (digest)
      ql_base::digest::push_hex(hex, *digest);
    else
      every_leaf = false;
  }
  // As the group hash of the geometry: none for no leaves or any absent leaf, or a refused composition.
  if (list.empty() || !every_leaf) return std::string();
  std::vector<std::string_view> leaves;
  leaves.reserve(list.size());
  // Splits the joined hex back into one 64-character view per leaf, for compose_hash.
  for (std::size_t k = 0; k < list.size(); ++k) leaves.push_back(std::string_view(hex).substr(64 * k, 64));
  auto hash = ql_geo::geo_hash::compose_hash(std::span<const std::string_view>(leaves));
  return hash ? std::move(*hash) : std::string();
}

// The context group is tried only if the building group passed. Either nullopt sends the tile to
// the geometry route, so refusals keep that route's wording. On the fast path, the presence bits
// are read straight from the layers.
std::expected<TileIdentity, std::string> tile_identity(const Site& site, std::size_t tile) {
  std::vector<double> scratch;
  auto geometries = group_identity(site, tile, false, scratch);
  auto context = geometries ? group_identity(site, tile, true, scratch) : std::nullopt;
  if (!geometries || !context) return identity_through_geometry(site, tile);
  const auto& layers = site.layers;
  const auto has_entries = [&](const std::optional<std::vector<TileEntries>>& entries) {
    return entries && tile < entries->size() && !(*entries)[tile].entries.empty();
  };
  TileIdentity out;
  if (layers.geometry_texts && !site.assignment.members[tile].empty()) out.mask |= 1;
  if (layers.context_texts && !site.assignment.context[tile].empty()) out.mask |= 2;
  if (layers.terrain && tile < layers.terrain->sliced.tiles.size() && !layers.terrain->sliced.tiles[tile].empty())
    out.mask |= 4;
  if (has_entries(layers.vegetation_entries)) out.mask |= 8;
  if (has_entries(layers.ground_material_entries)) out.mask |= 16;
  out.hashes = {std::move(*geometries), std::move(*context)};
  return out;
}

}  // namespace

// The range is checked before any tile is touched. A single tile is computed on the calling
// thread. ordered_map keeps results in tile order and returns its error on failure. For tiles
// 3..5, present gets 2 bytes and hashes gets 4 entries: buildings 3, context 3, buildings 4,
// context 4.
std::expected<Site::Identity, std::string> Site::identity(std::uint64_t start, std::uint64_t end) const {
  if (auto range = check_range(start, end); !range) return std::unexpected(std::move(range.error()));
  const std::size_t n = static_cast<std::size_t>(end - start);
  std::vector<TileIdentity> tiles_out;
  if (n == 1) {
    auto one = tile_identity(*this, static_cast<std::size_t>(start));
    if (!one) return std::unexpected(std::move(one.error()));
    tiles_out.push_back(std::move(*one));
  } else if (n > 1) {
    auto all = ql_base::parallel::ordered_map(
        n, [&](std::size_t k) { return tile_identity(*this, static_cast<std::size_t>(start) + k); });
    if (!all) return std::unexpected(std::move(all.error()));
    tiles_out = std::move(*all);
  }
  Identity out;
  out.present.reserve(n);
  out.hashes.reserve(2 * n);
  for (auto& t : tiles_out) {
    out.present.push_back(static_cast<char>(t.mask));
    out.hashes.push_back(std::move(t.hashes[0]));
    out.hashes.push_back(std::move(t.hashes[1]));
  }
  return out;
}

// Only the building and context documents are passed, and the other three slots stay null. Range
// checking is left to arena_range_joined.
std::expected<Site::Bodies, std::string> Site::bodies(std::uint64_t start, std::uint64_t end) const {
  const tiling::site_assign::arena::Documents documents = {
      this->documents.geometries ? &*this->documents.geometries : nullptr,
      this->documents.context_geometry ? &*this->documents.context_geometry : nullptr, nullptr, nullptr, nullptr};
  auto joined = tiling::site_assign::arena::arena_range_joined(assignment, tiles.size(), layers, documents, start, end);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return Bodies{std::move(joined->bytes), std::move(joined->arena_offsets), std::move(joined->hashes)};
}

}  // namespace ql_simprep::site_handle
