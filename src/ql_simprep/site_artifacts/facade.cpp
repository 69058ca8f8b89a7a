/*
 * Builds and encodes the geometry frame of one facade job. `select` splits the tile's buildings
 * into targets (ids in the active set) and context, merges the context with the tile's context
 * meshes by id, and orders it by JS key comparison. `selected_frame` takes that job by value,
 * clears negative zeros, checks the ground triangle cap, builds the encoder input in canonical
 * mode with the mesh lists moved out, records the target ids and encodes the frame.
 */
#include "ql_simprep/site_artifacts/facade.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ql_geo/json_js/json_js.hpp"

namespace ql_simprep::site_artifacts::facade {

namespace {

std::unexpected<std::string> in_tile(std::string_view label, std::string_view message) {
  return std::unexpected("tile " + std::string(label) + ": " + std::string(message));
}

void positive_zeros_in(std::optional<std::vector<TileMesh>>& slot) {
  if (!slot) return;
  for (TileMesh& m : *slot) {
    bool changed = false;
    for (double& x : m.coordinates)
      if (x == 0.0 && std::signbit(x)) {
        x = 0.0;
        changed = true;
      }
    if (changed) m.leaf = nullptr;
  }
}

}  // namespace

void positive_zeros(TileGeometry& job) {
  positive_zeros_in(job.geometries);
  positive_zeros_in(job.context_geometry);
  positive_zeros_in(job.ground_geometry);
}

TileGeometry select(const TileMeshes& tile, std::optional<TileSource> vegetation,
                    std::optional<TileSource> ground_materials, const std::unordered_set<std::string_view>& active) {
  // Id to mesh; a later mesh of an id replaces the earlier one in place.
  std::vector<const TileMesh*> context;
  std::unordered_map<std::string_view, std::size_t> at;
  auto put = [&](const TileMesh& m) {
    // A new id records the index its mesh takes. A repeated id keeps that first index but points
    // it at the later mesh: context a, b then building a gives [building a, context b].
    auto [it, fresh] = at.try_emplace(m.id, context.size());
    if (fresh)
      context.push_back(&m);
    else
      context[it->second] = &m;
  };
  for (const TileMesh& m : tile.context_geometry) put(m);
  std::vector<TileMesh> targets;
  for (const TileMesh& m : tile.geometries) {
    // With an empty active set no building is a target, and every building goes to context.
    if (!active.empty() && active.contains(m.id))
      targets.push_back(m);
    else
      put(m);
  }
  // Ids are unique in the map, so the order is total.
  std::sort(context.begin(), context.end(), [](const TileMesh* a, const TileMesh* b) {
    return ql_geo::json_js::cmp_js_keys(a->id, b->id) < 0;
  });

  TileGeometry job;
  job.geometries = std::move(targets);
  // When the site has a context document the group is set even if it is empty; otherwise an empty
  // context list leaves the slot unset.
  if (!context.empty() || tile.site_has_context_document) {
    std::vector<TileMesh> list;
    list.reserve(context.size());
    for (const TileMesh* m : context) list.push_back(*m);
    job.context_geometry = std::move(list);
  }
  job.ground_geometry = tile.ground_geometry;
  job.vegetation = std::move(vegetation);
  job.ground_materials = std::move(ground_materials);
  return job;
}

std::expected<SelectedFrame, std::string> selected_frame(TileGeometry job, std::string_view label, bool box_trees,
                                                         Centre centre, const encode::ArtifactLimits& limits) {
  positive_zeros(job);
  const std::span<const TileMesh> ground =
      job.ground_geometry ? std::span<const TileMesh>(*job.ground_geometry) : std::span<const TileMesh>();
  if (auto ok = terrain_cap::check_ground(ground); !ok) return in_tile(label, ok.error());
  auto input = detail::tile_input(job, box_trees, true, centre.longitude, centre.latitude, true);
  if (!input) return in_tile(label, input.error());
  SelectedFrame out;
  // The ids are read from the input's geometries group, so with box_trees set they also include
  // the ids of the tree boxes appended to that group.
  for (const auto& [name, meshes] : input->input.groups)
    if (name == "geometries")
      for (const encode::MeshIn& m : meshes) out.target_ids.push_back(m.id);
  auto frame = encode::encode_frame(input->input, limits, true);
  if (!frame) return in_tile(label, frame.error());
  out.frame = std::move(*frame);
  out.report = std::move(input->report);
  return out;
}

}  // namespace ql_simprep::site_artifacts::facade
