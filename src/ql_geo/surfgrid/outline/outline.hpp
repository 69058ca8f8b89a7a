// The region's triangles in grid-cell units, measured from the grid's lower-left corner: six f32
// per triangle, its three projected vertices in stored order.
#pragma once

#include <span>
#include <vector>

#include "ql_geo/surfgrid/collector/collector.hpp"

namespace ql_geo::surfgrid::outline {

std::vector<float> cell_outline(std::span<const collector::ProjectedTri> tris, double u_min, double v_min, double g);

}  // namespace ql_geo::surfgrid::outline
