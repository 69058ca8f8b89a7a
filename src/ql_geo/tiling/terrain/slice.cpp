// Cutting prepared terrain per tile. Each tile takes the triangles that reach its slice box (its
// inference square grown by a reach covering the context square, the requested margin and 20 m,
// joined with its solids box grown by 20 m, so every building on it can be seated on ground),
// re-indexed and moved into the tile's frame. A tile that no triangle reaches gets every entry
// whole instead.
#include <algorithm>
#include <cmath>

#include "ql_base/numtext/numtext.hpp"
#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/site_assign_grid/site_assign_grid.hpp"
#include "ql_geo/tiling/terrain_prepare/terrain_prepare.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"

namespace ql_geo::tiling::terrain_prepare {
namespace {

using terrain::AssignError;
using terrain::TileMesh;

// Allowance around solids and squares so seating a building never runs off the terrain.
constexpr double kSeating = 20.0;

// NaN-skipping max and min. A NaN solids bound or overhang leaves the other operand, so a slice
// box never turns NaN.
double max_ignoring_nan(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}
double min_ignoring_nan(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

// A tile has terrain when some mesh has non-empty indices, or carries a sibling member "indices"
// that is an array of more than two elements.
bool has_terrain(const std::vector<TileMesh>& list) {
  for (const TileMesh& m : list) {
    if (!m.indices.empty()) return true;
    for (const auto& s : m.siblings)
      if (s.key == "indices" && s.value.is_array() && s.value.as_array().size() > 2) return true;
  }
  return false;
}

}  // namespace

std::expected<terrain::SlicedTerrain, AssignError> TerrainSlicer::slice(
    std::span<const tiles::TileEntry> tiles, const config::TilingConfig& config, std::optional<double> margin_m,
    std::span<const std::optional<std::array<double, 4>>> solids,
    std::optional<std::pair<double, double>> site_origin) const {
  const std::size_t n = tiles.size();
  // solids must run parallel to tiles, one entry per tile; a count mismatch is refused before
  // anything else.
  if (solids.size() != n)
    return std::unexpected(terrain::invalid("solids_bbox", "one entry per tile is required (" + std::to_string(n) +
                                                               " tiles, " + std::to_string(solids.size()) +
                                                               " entries)"));
  const double inference = config.inference_size_m, step = config.step_m;
  // The margin is checked only when there are tiles. NaN, negative and infinite margins are
  // refused, while -0.0 passes because it is not below zero.
  if (n > 0 && margin_m && !(std::isfinite(*margin_m) && !(*margin_m < 0.0))) {
    std::string m = "must be a finite, non-negative number of metres, got ";
    ql_base::numtext::push_plain_decimal(m, *margin_m);
    m += ". Use 0 (or omit it) for the default seating-only reach; `inf` is not a way to disable slicing.";
    return std::unexpected(terrain::invalid("terrain_context_margin_m", std::move(m)));
  }
  // Example: inference 100, context 160 and no margin give reach = max(0, 30) + 20 = 50.
  const double reach = max_ignoring_nan(margin_m.value_or(0.0), (config.context_size_m - inference) * 0.5) + kSeating;

  std::vector<std::array<double, 4>> boxes(n);
  std::vector<Transform> transforms(n);
  std::optional<project::LocalFrame> site;
  if (site_origin) site = project::LocalFrame::at(site_origin->first, site_origin->second);
  double overhang = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x_sw = (static_cast<double>(tiles[k].col) + 0.5) * step - inference * 0.5;
    const double y_sw = (static_cast<double>(tiles[k].row) + 0.5) * step - inference * 0.5;
    auto& b = boxes[k];
    b = {x_sw - reach, y_sw - reach, (inference + x_sw) + reach, (inference + y_sw) + reach};
    // The solids box grown by 20 m can only enlarge the slice box, and a NaN solids bound leaves
    // that side as it was.
    if (const auto& s = solids[k]) {
      b[0] = min_ignoring_nan(b[0], (*s)[0] - kSeating);
      b[1] = min_ignoring_nan(b[1], (*s)[1] - kSeating);
      b[2] = max_ignoring_nan(b[2], (*s)[2] + kSeating);
      b[3] = max_ignoring_nan(b[3], (*s)[3] + kSeating);
    }
    // With a site origin each tile gets the re-anchoring affine. Without one, each tile gets a
    // plain translation to its south-west corner with scale 1. A re-anchoring failure is reported
    // under "site_origin".
    if (site) {
      auto a = site_assign_grid::tile_reanchor(*site, tiles[k].row, tiles[k].col, inference, step);
      if (!a) return std::unexpected(terrain::invalid("site_origin", a.error()));
      transforms[k] = *a;
    } else {
      transforms[k] = Transform{1.0, -x_sw, -y_sw};
    }
    // overhang is the furthest any slice box reaches past its own inference square. Growing the
    // index by it plus 20 m lets the candidate lookup reach every slice box.
    for (double o : {x_sw - b[0], y_sw - b[1], b[2] - (x_sw + inference), b[3] - (y_sw + inference)})
      overhang = max_ignoring_nan(overhang, o);
  }
  const double index_margin = std::max(0.0, overhang) + kSeating;
  const auto index = tile_index::TileGridIndex::with_margin(tiles, inference, step, index_margin);

  terrain::SlicedTerrain out;
  out.tiles.resize(n);
  out.tile_ids.reserve(n);
  for (const auto& t : tiles) out.tile_ids.push_back(t.tile_id);

  bool any_sliceable = false;
  std::vector<std::size_t> candidates;
  std::vector<std::vector<std::uint32_t>> kept(n);
  std::vector<std::uint32_t> stamp, renumber, kept_vertices, new_indices;
  // A mesh without indices cannot be cut, so every tile gets it whole, moved into that tile's
  // frame.
  for (const PreparedMesh& mesh : meshes_) {
    if (!mesh.indices) {
      for (std::size_t k = 0; k < n; ++k) out.tiles[k].push_back(PreparedMesh::passthrough(mesh, transforms[k]));
      continue;
    }
    any_sliceable = true;
    const auto& idx = *mesh.indices;
    // Indices past the last whole triangle are ignored.
    const std::size_t triangles = idx.size() / 3;
    for (auto& list : kept) list.clear();
    // Each triangle's precomputed xy bounds are tested against each candidate's slice box, so
    // every kept list comes out in ascending triangle order.
    for (std::size_t t = 0; t < triangles; ++t) {
      const auto [x0, y0] = mesh.triangle_min[t];
      const auto [x1, y1] = mesh.triangle_max[t];
      index.candidates_into(x0, x1, y0, y1, candidates);
      for (std::size_t k : candidates) {
        const auto& b = boxes[k];
        // Touching boxes count; any NaN fails.
        if (x0 <= b[2] && y0 <= b[3] && b[0] <= x1 && b[1] <= y1) kept[k].push_back(static_cast<std::uint32_t>(t));
      }
    }
    // stamp and renumber are sized once per mesh and shared by all tiles of that mesh.
    const std::size_t vertex_count = mesh.coordinates.size() / 3;
    stamp.assign(vertex_count, 0);
    renumber.assign(vertex_count, 0);
    for (std::size_t k = 0; k < n; ++k) {
      const auto& mine = kept[k];
      if (mine.empty()) continue;
      // A tile that keeps every triangle reuses the original indices and vertices without
      // renumbering.
      if (mine.size() == triangles) {
        out.tiles[k].push_back(PreparedMesh::rebuild(mesh, transforms[k], std::nullopt, idx, true));
        continue;
      }
      // Every tile stamps with its own value, so nothing is cleared between tiles.
      const auto mark = static_cast<std::uint32_t>(k + 1);
      // Collects each vertex once per tile. Marks start at 1, so the zero fill from assign never
      // counts as taken.
      kept_vertices.clear();
      for (std::uint32_t t : mine)
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t v = idx[3 * std::size_t{t} + c];
          if (stamp[v] != mark) {
            stamp[v] = mark;
            kept_vertices.push_back(v);
          }
        }
      // Kept vertices keep their relative order.
      std::sort(kept_vertices.begin(), kept_vertices.end());
      // Maps an old vertex index to its place among the kept vertices: kept {4, 9, 12} gives 4→0,
      // 9→1 and 12→2. Slots for other vertices keep stale values but are never read for this tile.
      for (std::size_t j = 0; j < kept_vertices.size(); ++j) renumber[kept_vertices[j]] = static_cast<std::uint32_t>(j);
      new_indices.clear();
      new_indices.reserve(mine.size() * 3);
      for (std::uint32_t t : mine)
        for (int c = 0; c < 3; ++c) new_indices.push_back(renumber[idx[3 * std::size_t{t} + c]]);
      out.tiles[k].push_back(PreparedMesh::rebuild(mesh, transforms[k], std::span<const std::uint32_t>(kept_vertices),
                                                   new_indices, false));
    }
  }

  // Fallback runs only when at least one mesh could be cut. A tile left without triangles has its
  // list replaced by every mesh whole, and its id is added to fallback_tile_ids.
  if (any_sliceable) {
    for (std::size_t k = 0; k < n; ++k) {
      if (has_terrain(out.tiles[k])) continue;
      out.fallback_tile_ids.push_back(tiles[k].tile_id);
      std::vector<TileMesh> all;
      all.reserve(meshes_.size());
      for (const PreparedMesh& mesh : meshes_)
        all.push_back(mesh.indices ? PreparedMesh::rebuild(mesh, transforms[k], std::nullopt, *mesh.indices, true)
                                   : PreparedMesh::passthrough(mesh, transforms[k]));
      out.tiles[k] = std::move(all);
    }
  }
  return out;
}

}  // namespace ql_geo::tiling::terrain_prepare
