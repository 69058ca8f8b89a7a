/*
 * Converts each projected triangle's three vertices into grid-cell units measured from (u_min,
 * v_min), writing u then v as floats, six values per triangle.
 */
#include "ql_geo/surfgrid/outline/outline.hpp"

namespace ql_geo::surfgrid::outline {

void cell_outline(std::span<const collector::ProjectedTri> tris, double u_min, double v_min, double g,
                  std::span<float> out) {
  std::size_t k = 0;
  for (const auto& t : tris)
    for (const auto& p : t.p) {
      out[k++] = static_cast<float>((p.x - u_min) / g);
      out[k++] = static_cast<float>((p.y - v_min) / g);
    }
}

}  // namespace ql_geo::surfgrid::outline
