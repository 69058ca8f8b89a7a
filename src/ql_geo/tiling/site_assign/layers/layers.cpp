/*
 * Builds the per-tile leaf memo, moves packed coordinates into a tile's frame, and computes mesh
 * leaf digests. LeafMemo::for_assignment gives each tile one empty cell per entry of its members
 * list and one per entry of its context list. geometry_cell and context_cell then hand out a cell
 * by (tile, place in that list), and cached_leaf fills a cell through leaf_digest the first time
 * it is asked, so later queries read the stored result.
 */
#include "ql_geo/tiling/site_assign/layers/layers.hpp"

#include "ql_geo/geo_hash/geo_hash.hpp"

namespace ql_geo::tiling::site_assign::layers {
namespace {

// The result has the same shape as `lists`: one default (unfilled) cell for each entry, tile by
// tile.
std::vector<std::vector<LeafCell>> cells_like(const std::vector<std::vector<std::size_t>>& lists) {
  std::vector<std::vector<LeafCell>> out;
  out.reserve(lists.size());
  for (const auto& list : lists) out.emplace_back(list.size());
  return out;
}

// A tile or place out of range yields nullptr instead of failing, and cached_leaf then computes
// the digest uncached.
LeafCell* cell_at(std::vector<std::vector<LeafCell>>& cells, std::size_t tile, std::size_t place) noexcept {
  if (tile >= cells.size() || place >= cells[tile].size()) return nullptr;
  return &cells[tile][place];
}

}  // namespace

LeafMemo LeafMemo::for_assignment(const SiteAssignment& assignment) {
  return LeafMemo{cells_like(assignment.members), cells_like(assignment.context)};
}

LeafCell* LeafMemo::geometry_cell(std::size_t tile, std::size_t place) const noexcept {
  return cell_at(geometry_leaves, tile, place);
}

LeafCell* LeafMemo::context_cell(std::size_t tile, std::size_t place) const noexcept {
  return cell_at(context_leaves, tile, place);
}

void reanchor_building(std::span<const double> in, const site_assign_grid::TileFrame& frame, std::vector<double>& out) {
  // Rounds down to whole vertices: 7 values give n = 6, so the trailing partial vertex is dropped.
  const std::size_t n = in.size() / 3 * 3;
  out.resize(n);
  const double scale = frame.scale, dx = frame.dx, dy = frame.dy;
  // Each flag is decided once for the whole loop. Skipping an operation keeps the input bits
  // exactly: -0.0 + 0.0 would give +0.0.
  const bool mul = scale != 1.0, addx = dx != 0.0, addy = dy != 0.0;
  for (std::size_t i = 0; i < n; i += 3) {
    double x = in[i], y = in[i + 1];
    if (mul) x = x * scale;
    if (addx) x = x + dx;
    if (addy) y = y + dy;
    out[i] = x;
    out[i + 1] = y;
    out[i + 2] = in[i + 2];
  }
}

void reanchor_context(std::span<const double> in, const site_assign_grid::TileFrame& frame, std::vector<double>& out) {
  const std::size_t n = in.size() / 3 * 3;
  out.resize(n);
  for (std::size_t i = 0; i < n; i += 3) {
    // Always applies the arithmetic, so an identity frame can still turn -0.0 into +0.0.
    out[i] = in[i] * frame.scale + frame.dx;
    out[i + 1] = in[i + 1] + frame.dy;
    out[i + 2] = in[i + 2];
  }
}

void reanchor_terrain(std::span<const double> in, double scale, std::vector<double>& out) {
  const std::size_t n = in.size() / 3 * 3;
  out.resize(n);
  for (std::size_t i = 0; i < n; i += 3) {
    // Only x is scaled; y and z are copied unchanged, because the slice already sits at the tile's
    // corner.
    out[i] = in[i] * scale;
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i + 2];
  }
}

Leaf leaf_digest(std::span<const double> coordinates, const std::optional<std::vector<std::uint32_t>>& indices) {
  if (!indices) return std::nullopt;
  // Indices must be below the vertex count: 9 coordinates give 3 vertices, so index 3 makes the
  // leaf none.
  const std::uint64_t vertices = coordinates.size() / 3;
  for (std::uint32_t i : *indices)
    if (i >= vertices) return std::nullopt;
  auto digest = geo_hash::entity_hash_mesh_digest(coordinates, *indices);
  if (!digest) return std::nullopt;
  return *digest;
}

Leaf cached_leaf(LeafCell* cell, std::span<const double> coordinates,
                 const std::optional<std::vector<std::uint32_t>>& indices) {
  // Without a cell, the digest is computed again on every call.
  if (!cell) return leaf_digest(coordinates, indices);
  // The first caller runs the lambda and stores its Leaf, including a none result. The lambda
  // captures the spans by reference and is only run inside this call.
  return cell->get_or_init([&] { return leaf_digest(coordinates, indices); });
}

}  // namespace ql_geo::tiling::site_assign::layers
