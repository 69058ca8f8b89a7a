/*
 * Counts the sensors a synthesis would keep without storing them, building by building in parallel
 * and region by region within each building. Each building first claims its region cells from a
 * shared WorkGate, and a refused claim skips that building's walk. Per-region counts are summed in
 * region order into one slot per building. The building slots are then summed in entity order, so
 * the reported result does not depend on the schedule.
 */
#include "ql_geo/surfgrid/count/count.hpp"

#include <optional>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/surfgrid/build/build.hpp"
#include "ql_geo/surfgrid/cover/cover.hpp"
#include "ql_geo/surfgrid/scene.hpp"

namespace ql_geo::surfgrid::count {

namespace {

// One error value is built on first use and returned by reference, so every overflow reports the
// same text.
const SurfgridError& overflow_error() {
  static const SurfgridError e = SurfgridError::text("retained surface sensor count exceeds u64");
  return e;
}

using Count = std::expected<std::uint64_t, SurfgridError>;

// Sums in order: the first error wins, then an overflowing sum.
template <class Results>
Count sum_in_order(const Results& results) {
  std::uint64_t total = 0;
  for (const auto& r : results) {
    // Results are checked in container order, and whichever comes first ends the loop: an error
    // result or the running sum overflowing.
    if (!r) return std::unexpected(r.error());
    // __builtin_add_overflow stores the wrapped sum and returns true on overflow. For example,
    // total = 2^64 - 1 plus 1 returns the overflow error rather than 0.
    if (__builtin_add_overflow(total, *r, &total)) return std::unexpected(overflow_error());
  }
  return total;
}

}  // namespace

std::expected<std::uint64_t, SurfgridError> count_scene(prep::PreparedScene scene,
                                                        const terrain_sample::TerrainMesh* terrain,
                                                        const SynthesisParams& p, std::uint64_t work_budget) {
  // The version is checked before any cell is claimed or the occluder is touched.
  if (auto v = check_version(p.surfgrid_version); !v) return std::unexpected(std::move(v.error()));
  WorkGate gate(work_budget);
  // One keep test serves all buildings. It wraps the scene's occluder, which SceneOccluder::get
  // builds once and the parallel tasks share.
  const cover::OccluderKeep keep{prep::SceneOccluder{scene.entities, scene.occluder.get()}};
  // Each slot starts at 0, which a building skipped by the gate keeps. Each task writes only its
  // own index, so no lock is needed.
  std::vector<Count> buildings(scene.entities.size(), Count(0));
  ql_base::parallel::for_each_index(scene.entities.size(), [&](std::size_t i) {
    const prep::Prepped& entity = scene.entities[i];
    const auto regions = work::MeshRegions::create(entity, p.mode, p.surfgrid_version, scene.scene_min_z, p.grid_size);
    // The gate sees the building's whole region cell count before any cell is walked. On refusal
    // the task returns and the slot stays 0.
    if (!gate.claim(building_cells(regions))) return;
    // Regions and frames are paired by index, and the shorter list bounds the walk.
    const std::size_t n = std::min(regions.regions.size(), regions.frames.size());
    const auto counts = build::map_regions(n, [&](std::size_t k) {
      return build::count_mesh(entity, regions.regions[k], regions.frames[k], p, p.grid_size, terrain, keep);
    });
    buildings[i] = sum_in_order(counts);
  });
  // finish runs after every task. Its error is returned ahead of any building error or overflow.
  if (auto ok = gate.finish(scene.entities, p.mode, p.surfgrid_version, scene.scene_min_z, p.grid_size); !ok)
    return std::unexpected(std::move(ok.error()));
  return sum_in_order(buildings);
}

std::expected<std::uint64_t, SurfgridError> count_surfaces_with_terrain(const ql_base::json::Object& entities,
                                                                        const terrain_sample::TerrainMesh* terrain,
                                                                        const SynthesisParams& params,
                                                                        std::uint64_t work_budget) {
  // The grid size is checked before the entities are prepared, because count_scene assumes it
  // already has been.
  if (auto ok = check_grid_size(params.grid_size); !ok) return std::unexpected(std::move(ok.error()));
  auto scene = prep::prepare(entities, params.mesh_cleaning);
  if (!scene) return std::unexpected(std::move(scene.error()));
  return count_scene(std::move(*scene), terrain, params, work_budget);
}

}  // namespace ql_geo::surfgrid::count
