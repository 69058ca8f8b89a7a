#include "ql_geo/surfgrid/outline/outline.hpp"

namespace ql_geo::surfgrid::outline {

std::vector<float> cell_outline(std::span<const collector::ProjectedTri> tris, double u_min, double v_min, double g) {
  std::vector<float> out;
  out.reserve(tris.size() * 6);
  for (const auto& t : tris)
    for (const auto& p : t.p) {
      out.push_back(static_cast<float>((p.x - u_min) / g));
      out.push_back(static_cast<float>((p.y - v_min) / g));
    }
  return out;
}

}  // namespace ql_geo::surfgrid::outline
