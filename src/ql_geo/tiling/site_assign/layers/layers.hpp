// What a site prepares once for its per-tile answers: the mesh texts of its two mesh groups, the
// tiles' layer entries, the sliced terrain, and one leaf-hash cell per (tile, building) and
// (tile, context entry). Bodies, facade jobs, identities and upload artifacts of one site all
// read these, so a leaf digest is computed at most once per tile member whichever query comes
// first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_base/once_cell/once_cell.hpp"
#include "ql_geo/tiling/site_assign/arena/mesh_text/mesh_text.hpp"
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

}  // namespace ql_geo::tiling::site_assign::layers
