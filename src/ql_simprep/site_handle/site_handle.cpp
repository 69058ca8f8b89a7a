#include "ql_simprep/site_handle/site_handle.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/geo_hash_ground/geo_hash_ground.hpp"
#include "ql_geo/tiling/ground/ground.hpp"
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
  std::unordered_set<std::string_view> carried;
  for (std::size_t i = 0; i < packed.size(); ++i)
    if (packed.offsets[i + 1] > packed.offsets[i]) carried.insert(packed.ids[i]);
  if (carried.empty()) return;
  json::Object members = std::move(document).take_members();
  for (json::Member& m : members) {
    if (!m.value.is_object() || !carried.contains(m.key)) continue;
    json::Object& entry = m.value.as_object();
    for (std::string_view drop : {std::string_view("coordinates"), std::string_view("indices")}) {
      auto it = std::find_if(entry.begin(), entry.end(), [&](const json::Member& e) { return e.key == drop; });
      if (it != entry.end()) entry.erase(it);
    }
  }
  document = IdMap(std::move(members));
}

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
  auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                             [](const T& e, std::string_view key) { return std::string_view(e.tile_id) < key; });
  if (it == sorted.end() || it->tile_id != id) return std::string_view::npos;
  return static_cast<std::size_t>(it - sorted.begin());
}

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
  if (tiles.size() != assignment.tile_count())
    return std::unexpected("the layers need the " + std::to_string(assignment.tile_count()) +
                           " tiles the site was assigned over, got " + std::to_string(tiles.size()));
  Site site{std::move(assignment), std::move(tiles), config, std::move(documents), {}};
  const bool read_geometries = geometries.has_value(), read_context = context_geometry.has_value();

  auto geometry_group =
      slot_group(std::move(geometries), site.documents.geometries, site.assignment.buildings, "geometries");
  if (!geometry_group) return std::unexpected(std::move(geometry_group.error()));
  site.layers.geometry_texts = std::move(*geometry_group);
  auto context_group = slot_group(std::move(context_geometry), site.documents.context_geometry,
                                  site.assignment.context_geometry, "context-geometry");
  if (!context_group) return std::unexpected(std::move(context_group.error()));
  site.layers.context_texts = std::move(*context_group);

  if (site.documents.ground_geometry || terrain) {
    auto slice = slice_terrain(site, site.documents.ground_geometry, terrain_margin_m, terrain);
    if (!slice) return std::unexpected(std::move(slice.error()));
    site.layers.terrain = std::move(*slice);
  }
  if (site.documents.vegetation) {
    auto entries = vegetation_layer(site, *site.documents.vegetation, polygon);
    if (!entries) return std::unexpected(std::move(entries.error()));
    site.layers.vegetation_entries = std::move(*entries);
  }
  if (site.documents.ground_materials) {
    auto entries = ground_material_layer(site, *site.documents.ground_materials, polygon);
    if (!entries) return std::unexpected(std::move(entries.error()));
    site.layers.ground_material_entries = std::move(*entries);
  }

  site.layers.leaf_memo = LeafMemo::for_assignment(site.assignment);
  if (!site.layers.geometry_texts) site.layers.leaf_memo.geometry_leaves.clear();
  if (!site.layers.context_texts) site.layers.leaf_memo.context_leaves.clear();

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

}  // namespace ql_simprep::site_handle
