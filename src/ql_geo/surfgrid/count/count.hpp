// The exact number of sensors synthesis would keep for a scene at a grid size, without building
// any output and never coarsening, under a work budget of region grid cells that is checked per
// building from its frames before any of its cells is walked.
#pragma once

#include <cstdint>
#include <expected>

#include "ql_base/json/value.hpp"
#include "ql_geo/surfgrid/prep/prep.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_geo::surfgrid::count {

// Failures in this order: the version; a tripped gate (reported with the whole scene's region
// cells); the first building error in entity order; the overflow of the sum. The caller has
// checked the grid size. Consumes the scene.
std::expected<std::uint64_t, SurfgridError> count_scene(prep::PreparedScene scene,
                                                        const terrain_sample::TerrainMesh* terrain,
                                                        const SynthesisParams& params, std::uint64_t work_budget);

// Checks the grid size, prepares the entities and counts.
std::expected<std::uint64_t, SurfgridError> count_surfaces_with_terrain(const ql_base::json::Object& entities,
                                                                        const terrain_sample::TerrainMesh* terrain,
                                                                        const SynthesisParams& params,
                                                                        std::uint64_t work_budget);

}  // namespace ql_geo::surfgrid::count
