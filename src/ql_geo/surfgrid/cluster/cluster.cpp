/*
 * Splits the selected triangles of a mesh into plane-like regions by breadth-first growth across
 * shared edges. Each region is compared against its seed's normal and plane offset only.
 */
#include "ql_geo/surfgrid/cluster/cluster.hpp"

#include <algorithm>
#include <cmath>

namespace ql_geo::surfgrid::cluster {

namespace {

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 centroid(const prep::Prepped& mesh, std::uint64_t t) {
  const auto& tri = mesh.triangles[t];
  const Vec3& a = mesh.coordinates[tri[0]];
  const Vec3& b = mesh.coordinates[tri[1]];
  const Vec3& c = mesh.coordinates[tri[2]];
  return {(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0, (a[2] + b[2] + c[2]) / 3.0};
}

}  // namespace

std::vector<std::vector<std::uint64_t>> grow_regions(const prep::Prepped& mesh, std::span<const Vec3> normals,
                                                     std::span<const std::uint8_t> selected) {
  const std::size_t n = mesh.triangles.size();
  std::vector<std::vector<std::uint64_t>> regions;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint64_t> queue;
  for (std::size_t seed = 0; seed < n; ++seed) {
    if (!selected[seed] || visited[seed]) continue;
    const Vec3& ns = normals[seed];
    // Offset of the seed's plane: ns=(0,0,1) and centroid z=3 give ds=3, so a neighbour centroid
    // at z=3.015 joins and one at z=3.03 does not.
    const double ds = dot(ns, centroid(mesh, seed));
    visited[seed] = 1;
    queue.assign(1, seed);
    // The queue grows while it is read, and the index `head` walks it in joining order.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto& tri = mesh.triangles[queue[head]];
      const std::uint32_t edges[3][2] = {{tri[0], tri[1]}, {tri[1], tri[2]}, {tri[2], tri[0]}};
      for (const auto& e : edges) {
        for (std::uint64_t f : mesh_topology::faces_of_edge(mesh.adjacency, e[0], e[1])) {
          if (visited[f] || !selected[f]) continue;
          // The negated test also rejects a NaN dot product.
          if (!(dot(ns, normals[f]) >= kCosFiveDegrees)) continue;
          if (!(std::fabs(dot(ns, centroid(mesh, f)) - ds) <= kPlaneTolerance)) continue;
          // A face is marked when it is queued, so no face is queued twice.
          visited[f] = 1;
          queue.push_back(f);
        }
      }
    }
    // The queue holds every member once, in the order they joined: copied out at its size.
    std::vector<std::uint64_t> members(queue.begin(), queue.end());
    // Joining order is not ascending, so the members are sorted.
    std::sort(members.begin(), members.end());
    regions.push_back(std::move(members));
  }
  return regions;
}

}  // namespace ql_geo::surfgrid::cluster
