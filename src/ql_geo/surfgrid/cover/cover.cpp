/*
 * Decides whether a candidate sensor is kept by casting short ray bundles through the scene
 * occluder. For a covered roof it also uses a sky-openness measure, computed once per region grid
 * and cached in the grid's memo byte.
 */
#include "ql_geo/surfgrid/cover/cover.hpp"

#include <algorithm>
#include <limits>

namespace ql_geo::surfgrid::cover {

namespace {

using occluder::Bundle;
using Vec3 = std::array<double, 3>;

// Mean sky openness over at most 8 x 8 sample cells of the region that are covered but
// outdoors; the cell's own point stands in when no sample qualifies.
std::uint8_t openness(const occluder::Occluder& occ, const Vec3& point, const build::RegionGrid& grid) {
  const auto& f = grid.frame;
  // su and sv are ceil(n / 8), at least 1, so each axis gets at most 8 samples. For example, nu32
  // = 20 gives su = 3, sampling i = 0, 3, ..., 18, which is seven columns.
  const std::uint32_t su = std::max<std::uint32_t>(1, f.nu32 / 8 + (f.nu32 % 8 != 0));
  const std::uint32_t sv = std::max<std::uint32_t>(1, f.nv32 / 8 + (f.nv32 % 8 != 0));
  const double off = grid.params.offset;
  std::uint64_t sum = 0, count = 0;
  for (std::uint64_t j = 0; j < f.nv32; j += sv)
    for (std::uint64_t i = 0; i < f.nu32; i += su) {
      // Sample centres are in the frame's plane coordinates, half a cell into cell (i, j).
      const double cu = f.u_min + (static_cast<double>(i) + 0.5) * grid.g;
      const double cv = f.v_min + (static_cast<double>(j) + 0.5) * grid.g;
      // A sample counts only when its centre lies inside one of the region's projected triangles.
      bool inside = false;
      for (const auto& t : grid.tris)
        if (build::contains_centre(t, cu, cv)) {
          inside = true;
          break;
        }
      if (!inside) continue;
      const Vec3& P = f.plane_point;
      // The sample is lifted off the plane by the sensor offset along the frame normal.
      const Vec3 s{P[0] + cu * f.u[0] + cv * f.v[0] + off * f.normal[0],
                   P[1] + cu * f.u[1] + cv * f.v[1] + off * f.normal[1],
                   P[2] + cu * f.u[2] + cv * f.v[2] + off * f.normal[2]};
      // Only samples whose upward crossings exist and pair up (result 2) are averaged. Uncovered
      // samples and samples with unpaired crossings are skipped.
      if (occ.cover_lifted(s, Bundle::Up, occluder::crossings_pair_up, 0.05) != 2) continue;
      sum += occ.open_rays(s, std::numeric_limits<std::uint32_t>::max());
      ++count;
    }
  if (count == 0) {
    sum = occ.open_rays(point, std::numeric_limits<std::uint32_t>::max());
    count = 1;
  }
  // The mean number of open rays out of 32 is compared with 2.5. For example, a sum of 5 over 2
  // samples gives exactly 2.5, which counts as open.
  return static_cast<double>(sum) / static_cast<double>(count) >= 2.5 ? kOpen : kClosed;
}

}  // namespace

bool keep_cell(bool up, bool down, const prep::SceneOccluder& scene, std::uint32_t version, const Vec3& point,
               std::uint8_t& memo, const build::RegionGrid& grid) {
  // Walls, which face neither up nor down, are kept without any ray test.
  if (!up && !down) return true;
  const occluder::Occluder& occ = scene.get();
  // A down-facing cell is dropped only on result 1, where the bundle judges the first crossing
  // below not outdoors. No crossings (0) keeps it.
  if (down) return occ.cover_lifted(point, Bundle::Down, occluder::first_crossing_is_outdoors, -0.05) != 1;
  const int c = occ.cover_lifted(point, Bundle::Up, occluder::crossings_pair_up, 0.05);
  // A result of 0 means no crossing above, so the roof is kept.
  if (c == 0) return true;
  // A result of 1 means the crossings above do not pair up. Before version 6, any covered roof is
  // dropped.
  if (c == 1 || version < 6) return false;
  // The first covered cell to reach this line computes the region's openness, and every later cell
  // of the same grid reuses it.
  if (memo == kUnknown) memo = openness(occ, point, grid);
  if (memo == kClosed) return false;
  // In an open region a cell is still kept only if one of its own sky rays is open. A limit of 1
  // stops the count at the first open ray.
  return occ.open_rays(point, 1) == 1;
}

}  // namespace ql_geo::surfgrid::cover
