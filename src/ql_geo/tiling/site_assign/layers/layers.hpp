// What a site prepares once for its per-tile answers: the mesh texts of its two mesh groups, the
// tiles' layer entries, the sliced terrain, and one leaf-hash cell per (tile, building) and
// (tile, context entry). Bodies, facade jobs, identities and upload artifacts of one site all
// read these, so a leaf digest is computed at most once per tile member whichever query comes
// first.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_base/once_cell/once_cell.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/site_assign/arena/mesh_text/mesh_text.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/layers/text/text.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"
#include "ql_geo/tiling/terrain_handle/terrain_handle.hpp"

namespace ql_geo::tiling::site_assign::layers {

using Leaf = std::optional<ql_base::digest::Sha256>;
using LeafCell = ql_base::once_cell::OnceCell<Leaf>;

// The cells are the memo's only writable part, filled through a shared const site: each cell
// synchronises its own filling.
struct LeafMemo {
  mutable std::vector<std::vector<LeafCell>> geometry_leaves;  // per tile, one per entry of its members list
  mutable std::vector<std::vector<LeafCell>> context_leaves;   // per tile, one per entry of its context list

  // Empty cells shaped after the assignment's per-tile lists.
  static LeafMemo for_assignment(const SiteAssignment& assignment);

  // The cell at (tile, place), or nullptr when the memo keeps none there.
  LeafCell* geometry_cell(std::size_t tile, std::size_t place) const noexcept;
  LeafCell* context_cell(std::size_t tile, std::size_t place) const noexcept;
};

struct SiteLayers {
  LeafMemo leaf_memo;
  std::optional<arena::mesh_text::MeshGroup> geometry_texts;
  std::optional<arena::mesh_text::MeshGroup> context_texts;
  std::optional<std::vector<text::TileEntries>> vegetation_entries;
  std::optional<std::vector<text::TileEntries>> ground_material_entries;
  std::shared_ptr<const terrain_handle::TerrainSlice> terrain;  // null: the site has no terrain
};

// The three re-anchorings of tile geometry, each over the whole x, y, z triples of `in` (a
// trailing partial vertex is dropped), replacing `out`:
// - buildings: the multiplication is skipped at scale exactly 1 and each addition at an offset
//   exactly 0, so a frame equal to the site frame keeps every bit (negative zeros included);
// - context entries: x × scale + dx and y + dy always (a negative zero with a zero offset
//   becomes positive);
// - terrain slices, already moved to the tile's corner: x × scale only.
void reanchor_building(std::span<const double> in, const site_assign_grid::TileFrame& frame, std::vector<double>& out);
void reanchor_context(std::span<const double> in, const site_assign_grid::TileFrame& frame, std::vector<double>& out);
void reanchor_terrain(std::span<const double> in, double scale, std::vector<double>& out);

// Entry i's element range of a packed group.
inline std::span<const double> packed_range(const PackedGroup& group, std::size_t i) noexcept {
  return std::span<const double>(group.coordinates)
      .subspan(static_cast<std::size_t>(group.offsets[i]), static_cast<std::size_t>(group.offsets[i + 1] - group.offsets[i]));
}

// The leaf of one mesh as written: none without indices or with an index not below the vertex
// count, else the mesh leaf digest, none when the packing refuses the mesh.
Leaf leaf_digest(std::span<const double> coordinates, const std::optional<std::vector<std::uint32_t>>& indices);

// The same through a once-cell: filled by the first caller, read by every later one. Without a
// cell the digest is computed each time.
Leaf cached_leaf(LeafCell* cell, std::span<const double> coordinates,
                 const std::optional<std::vector<std::uint32_t>>& indices);

// The entry of a mesh whose document value is not an object.
extern const ql_base::json::Object EMPTY;

// One member mesh of a tile, in the tile's frame; refers to the site's data.
struct TileMesh {
  std::vector<double> coordinates;                     // whole vertices only
  std::optional<std::vector<std::uint32_t>> indices;  // absent when none could be read
  std::string_view id;                                 // member id or terrain slice key
  const ql_base::json::Object* entry = &EMPTY;        // slim document entry, or the slice's own
  LeafCell* leaf = nullptr;                            // the site's cell for this (tile, member)
};

// One tile's geometry, built per query; lives no longer than the site it refers to.
struct TileGeometry {
  std::optional<std::vector<TileMesh>> geometries;
  std::optional<std::vector<TileMesh>> context_geometry;
  std::optional<std::vector<TileMesh>> ground_geometry;
  std::optional<text::TileSource> vegetation;
  std::optional<text::TileSource> ground_materials;

  // The group hashes of "geometries" and "context-geometry" (64 hex or empty), leaves through
  // the site's cells where the mesh has one.
  std::array<std::string, 2> mesh_group_hashes() const;
};

// Which groups a tile query builds.
enum class GeometrySelector : std::uint8_t {
  All = 0,             // every group
  BuildingsGround = 1, // "geometries" and the ground geometry
  Ground = 2,          // the ground geometry only
};

// The tile at `position`: members and context entries in id order (JavaScript key order,
// stable), re-anchored into the tile's frame; the terrain slices by key; the layer sources
// unfilled. `geometries_slim` and `context_slim` are the slim documents of the site's two
// prepared groups (null when the site has none).
std::expected<TileGeometry, std::string> tile_geometry_inner(const SiteAssignment& assignment, std::size_t position,
                                                             const SiteLayers& layers,
                                                             const id_map::IdMap* geometries_slim,
                                                             const id_map::IdMap* context_slim,
                                                             GeometrySelector selector);

}  // namespace ql_geo::tiling::site_assign::layers
