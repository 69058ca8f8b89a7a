// Tile geometry: one tile's meshes assembled from the site's packed groups, slim documents,
// mesh texts and terrain slices, without reading any JSON text again.
#include <algorithm>

#include "ql_base/debug_quote/quote.hpp"
#include "ql_geo/geo_hash/geo_hash.hpp"
#include "ql_geo/json_js/json_js.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/wire_index/wire_index.hpp"

namespace ql_geo::tiling::site_assign::layers {

// The one shared empty object; every entry that has no object value points here, so
// TileMesh::entry is never null.
const ql_base::json::Object EMPTY{};

namespace {

using arena::mesh_text::MeshGroup;
using ql_base::json::Object;
using ql_base::json::Value;

// A null pointer and a non-object value both map to EMPTY.
const Object* object_or_empty(const Value* v) { return v && v->is_object() ? &v->as_object() : &EMPTY; }

// One group's meshes of the tile, ordered by id; places index the tile's (ascending) list.
std::expected<std::vector<TileMesh>, std::string> group_meshes(const PackedGroup& group,
                                                               const std::vector<std::size_t>& list,
                                                               const MeshGroup& texts, const id_map::IdMap* slim,
                                                               std::string_view group_key, bool exact,
                                                               const site_assign_grid::TileFrame& frame,
                                                               const LeafMemo& memo, std::size_t tile, bool context) {
  // Places are positions in the tile's ascending list. They are sorted by id in JavaScript key
  // order, and the stable sort keeps repeated ids in list order.
  std::vector<std::size_t> places(list.size());
  for (std::size_t p = 0; p < places.size(); ++p) places[p] = p;
  std::stable_sort(places.begin(), places.end(), [&](std::size_t a, std::size_t b) {
    return json_js::cmp_js_keys(group.ids[list[a]], group.ids[list[b]]) < 0;
  });
  std::vector<TileMesh> out;
  out.reserve(list.size());
  for (std::size_t place : places) {
    const std::size_t i = list[place];
    // texts holds one mesh per packed position, so an index past it means the layers were prepared
    // for a different assignment. This error ends the whole tile query.
    if (i >= texts.meshes.size())
      return std::unexpected(std::string("the site's prepared layers do not match its tiles"));
    TileMesh m;
    // exact (the buildings group) keeps every bit when the frame matches the site frame; context
    // entries always go through the arithmetic.
    if (exact)
      reanchor_building(packed_range(group, i), frame, m.coordinates);
    else
      reanchor_context(packed_range(group, i), frame, m.coordinates);
    // Copies the mesh text's indices, which may be absent.
    m.indices = texts.meshes[i].indices;
    m.id = group.ids[i];
    // A null slim map gives no entry either, so a group that has texts but no slim document fails
    // here.
    const Value* entry = slim ? slim->find(m.id) : nullptr;
    if (!entry)
      return std::unexpected(std::string(group_key) + ": the prepared site names " + ql_base::debug_quote::quoted(m.id) +
                             " but the group does not hold it");
    m.entry = object_or_empty(entry);
    // The cell is chosen by place in the unsorted list, so it stays tied to the same member
    // whatever the id order.
    m.leaf = context ? memo.context_cell(tile, place) : memo.geometry_cell(tile, place);
    out.push_back(std::move(m));
  }
  return out;
}

// A tile past the sliced tiles gets an empty list, which the caller still stores as a present
// group.
std::vector<TileMesh> ground_meshes(const terrain::SlicedTerrain& sliced, std::size_t tile, double scale) {
  std::vector<TileMesh> out;
  if (tile >= sliced.tiles.size()) return out;
  const auto& meshes = sliced.tiles[tile];
  std::vector<std::size_t> order(meshes.size());
  for (std::size_t p = 0; p < order.size(); ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return json_js::cmp_js_keys(meshes[a].key, meshes[b].key) < 0;
  });
  out.reserve(meshes.size());
  for (std::size_t p : order) {
    const terrain::TileMesh& s = meshes[p];
    TileMesh m;
    m.id = s.key;
    // A verbatim slice gets only its value as entry: no coordinates and no indices.
    if (s.verbatim) {
      m.entry = object_or_empty(&*s.verbatim);
    } else {
      reanchor_terrain(s.coordinates, scale, m.coordinates);
      // Prefers the slice's own index list; when that is empty, reads the siblings' "indices"
      // member. The loop does not stop early, so a repeated key uses the last one. An unreadable
      // array leaves indices absent.
      if (!s.indices.empty()) {
        m.indices = s.indices;
      } else {
        const Value* own = nullptr;
        for (const auto& member : s.siblings)
          if (member.key == "indices") own = &member.value;
        if (own && own->is_array())
          if (auto read = wire_index::indices_from_json(own->as_array())) m.indices = std::move(*read);
      }
      // Points into the site's terrain slice, which is one reason a TileGeometry must not outlive
      // its site.
      m.entry = &s.siblings;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// An absent group hashes to an empty string; a mesh whose leaf is none adds a nullopt leaf. If
// mesh_group_hash fails, the result is also an empty string.
std::string group_hash(const std::optional<std::vector<TileMesh>>& meshes) {
  if (!meshes) return {};
  std::vector<std::optional<std::string>> leaves;
  leaves.reserve(meshes->size());
  for (const TileMesh& m : *meshes) {
    const Leaf leaf = cached_leaf(m.leaf, m.coordinates, m.indices);
    leaves.push_back(leaf ? std::optional<std::string>(geo_hash::hex_lower(*leaf)) : std::nullopt);
  }
  auto hash = arena::mesh_text::mesh_group_hash(std::move(leaves));
  return hash ? std::move(*hash) : std::string();
}

}  // namespace

// Index 0 is "geometries" and index 1 is "context-geometry".
std::array<std::string, 2> TileGeometry::mesh_group_hashes() const {
  return {group_hash(geometries), group_hash(context_geometry)};
}

std::expected<TileGeometry, std::string> tile_geometry_inner(const SiteAssignment& assignment, std::size_t position,
                                                             const SiteLayers& layers,
                                                             const id_map::IdMap* geometries_slim,
                                                             const id_map::IdMap* context_slim,
                                                             GeometrySelector selector) {
  // Checked before `frames` is indexed, so an out-of-range position never reads past the frames.
  if (position >= assignment.tile_count())
    return std::unexpected("tile index " + std::to_string(position) + " is outside the " +
                           std::to_string(assignment.tile_count()) + " tiles");
  const auto& frame = assignment.frames[position];
  TileGeometry g;
  // Buildings are built for All and BuildingsGround. Without prepared texts the group stays absent
  // rather than empty.
  if (selector != GeometrySelector::Ground && layers.geometry_texts) {
    auto meshes = group_meshes(assignment.buildings, assignment.members[position], *layers.geometry_texts,
                               geometries_slim, "geometries", true, frame, layers.leaf_memo, position, false);
    if (!meshes) return std::unexpected(std::move(meshes.error()));
    g.geometries = std::move(*meshes);
  }
  // Context entries are built only for All.
  if (selector == GeometrySelector::All && layers.context_texts) {
    auto meshes = group_meshes(assignment.context_geometry, assignment.context[position], *layers.context_texts,
                               context_slim, "context-geometry", false, frame, layers.leaf_memo, position, true);
    if (!meshes) return std::unexpected(std::move(meshes.error()));
    g.context_geometry = std::move(*meshes);
  }
  // Ground geometry is built for every selector whenever the site has terrain.
  if (layers.terrain) g.ground_geometry = ground_meshes(layers.terrain->sliced, position, frame.scale);
  // The layer sources are built from pointers to the site's own entries, and only when this tile
  // has an entry.
  if (selector == GeometrySelector::All) {
    if (layers.vegetation_entries && position < layers.vegetation_entries->size())
      g.vegetation.emplace(&(*layers.vegetation_entries)[position]);
    if (layers.ground_material_entries && position < layers.ground_material_entries->size())
      g.ground_materials.emplace(&(*layers.ground_material_entries)[position]);
  }
  return g;
}

}  // namespace ql_geo::tiling::site_assign::layers
