// The exact mesh batch planner: the buildings of one scene cut into facade jobs whose retained
// sensors, counted exactly as synthesis keeps them, stay under a per-job cap. Cheap seed estimates
// group the buildings in id order under a seed budget a little below the cap; each group is then
// counted exactly and halved until it fits; buildings that retain nothing join the nearest batch
// that still fits with them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"
#include "ql_geo/tiling/sensor_batch_exact/sensor_batch_exact.hpp"

namespace ql_simprep::surface_batch_meshes {

using ql_geo::tiling::sensor_batch_exact::ExactBatch;
using ql_geo::tiling::sensor_batch_exact::ExactBatchError;

// One building of a plan, in tile-local metres.
struct PlanMesh {
  std::string id;
  std::vector<std::array<double, 3>> coordinates;
  std::vector<std::array<std::uint32_t, 3>> triangles;

  // From flat lists of site geometry: every value (-0 taken as +0) rounded to single precision,
  // every index below the vertex count; or the refusal text.
  static std::expected<PlanMesh, std::string> read(std::string id, std::span<const double> coordinates,
                                                   std::span<const std::uint32_t> indices);

  friend bool operator==(const PlanMesh&, const PlanMesh&) = default;
};

// One mesh per id, at the place of its first occurrence, with the geometry of its last.
std::vector<PlanMesh> dedupe_ids(std::vector<PlanMesh> meshes);

// The verified batches in plan order. `terrain` is used to seat the meshes (with `auto_align`)
// and by every count; `work_budget` bounds the region grid cells of every count. Failures in step
// order: the cap, the seed check, a count, a building above the cap or the budget, a building no
// batch takes.
std::expected<std::vector<ExactBatch>, ExactBatchError> plan_exact_mesh_batches_capped(
    std::vector<PlanMesh> meshes, const ql_geo::surfgrid::SynthesisParams& params,
    const ql_geo::terrain_sample::TerrainMesh* terrain, bool auto_align, std::uint64_t work_budget,
    std::optional<double> max_sensors_per_job);

}  // namespace ql_simprep::surface_batch_meshes
