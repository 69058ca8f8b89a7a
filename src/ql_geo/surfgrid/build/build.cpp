#include "ql_geo/surfgrid/build/build.hpp"

namespace ql_geo::surfgrid::build {

std::vector<ProjectedTri> project(const prep::Prepped& mesh, const work::WorkFrame& frame,
                                  std::span<const std::uint64_t> region) {
  const Vec3& A = frame.anchor;
  std::vector<ProjectedTri> out;
  out.reserve(region.size());
  for (std::uint64_t t : region) {
    ProjectedTri pt;
    for (int c = 0; c < 3; ++c) {
      const Vec3& p = mesh.coordinates[mesh.triangles[t][c]];
      const Vec3 d{p[0] - A[0], p[1] - A[1], p[2] - A[2]};
      pt.p[c] = {frame.u[0] * d[0] + frame.u[1] * d[1] + frame.u[2] * d[2],
                 frame.v[0] * d[0] + frame.v[1] * d[1] + frame.v[2] * d[2]};
    }
    pt.u_lo = std::min({pt.p[0].x, pt.p[1].x, pt.p[2].x});
    pt.u_hi = std::max({pt.p[0].x, pt.p[1].x, pt.p[2].x});
    pt.v_lo = std::min({pt.p[0].y, pt.p[1].y, pt.p[2].y});
    pt.v_hi = std::max({pt.p[0].y, pt.p[1].y, pt.p[2].y});
    out.push_back(pt);
  }
  return out;
}

bool culled_by_terrain(const terrain_sample::TerrainMesh& terrain, const Vec3& p) {
  if (auto top = terrain.height_bound(p[0], p[1]); top && *top <= p[2]) return false;
  const auto z = terrain.sample_z(p[0], p[1]);
  return z && (std::isnan(p[2]) || p[2] < *z - CLIP_EPS);
}

std::uint64_t sensor_estimate(const work::WorkFrame& frame, std::span<const ProjectedTri> tris, double g) {
  double area = 0.0;
  for (const auto& t : tris)
    area += std::fabs((t.p[1].x - t.p[0].x) * (t.p[2].y - t.p[0].y) - (t.p[1].y - t.p[0].y) * (t.p[2].x - t.p[0].x)) /
            2.0;
  const std::uint64_t cells = num::sat_mul(frame.nu32, frame.nv32);
  const std::uint64_t around = num::sat_add(num::sat_add(num::sat_mul(2, frame.nu32), num::sat_mul(2, frame.nv32)),
                                            num::sat_u64(std::ceil(area / (g * g))));
  return std::min(cells, around);
}

}  // namespace ql_geo::surfgrid::build
