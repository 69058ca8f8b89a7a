// The region's triangles in grid-cell units, measured from the grid's lower-left corner: six f32
// per triangle, its three projected vertices in stored order.
#pragma once

#include <cstddef>
#include <span>

#include "ql_geo/surfgrid/collector/collector.hpp"

namespace ql_geo::surfgrid::outline {

inline std::size_t cell_outline_size(std::span<const collector::ProjectedTri> tris) { return tris.size() * 6; }

// Writes the outline into `out`, which holds cell_outline_size(tris) values.
void cell_outline(std::span<const collector::ProjectedTri> tris, double u_min, double v_min, double g,
                  std::span<float> out);

}  // namespace ql_geo::surfgrid::outline
