// What the cell walk of one region collects, and the projected triangles it walks over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ql_geo/surfgrid/poly/clip.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"

namespace ql_geo::surfgrid::collector {

using surfgrid::FlatTris;
using Vec3 = std::array<double, 3>;

// A region triangle in plane coordinates from the frame's anchor, in its own vertex order, with
// its box.
struct ProjectedTri {
  std::array<poly::P2, 3> p;
  double u_lo, u_hi, v_lo, v_hi;
};

// The sensors of one region that kept at least one.
struct RegionOut {
  std::vector<Vec3> points;
  Vec3 normal{};  // the frame's normal: every sensor of the region has it
  std::vector<float> cell_area;  // empty with the centre test
  FlatTris tris;
  std::vector<std::optional<std::uint32_t>> cells;  // nu x nv, rows outer
  std::vector<float> outline;
  Vec3 origin{};
  Vec3 u{};
  Vec3 v{};
  std::uint32_t nu = 0;
  std::uint32_t nv = 0;
};

}  // namespace ql_geo::surfgrid::collector
