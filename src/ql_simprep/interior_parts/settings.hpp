// The request-wide settings of one sensor count: spacing, height, the model's global transform,
// whether digests are made and whether the grid follows the floor's minimum-area rectangle. They
// refer into the parsed request and live for one count.
#pragma once

#include <array>
#include <expected>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/interior_parts/error.hpp"
#include "ql_simprep/interior_parts/mesh.hpp"

namespace ql_simprep::interior_parts::counts {

using Sensor = std::array<double, 3>;

struct GridSettings {
  double grid_size = 0.5;
  double analysis_height = 0.8;
  const ql_base::json::Value* global_transform = nullptr;  // any JSON kind; used only as an object
  bool digest = false;
  bool use_obb = true;

  // The floor's sensors in grid order (rows of increasing j, columns of increasing i inside),
  // exactly the daylight worker's. No meshes: none. Refusals carry context "request".
  std::expected<std::vector<Sensor>, PartsError> sensors(const std::vector<mesh::WorldMesh>& meshes) const;
};

}  // namespace ql_simprep::interior_parts::counts
