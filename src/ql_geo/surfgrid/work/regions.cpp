/*
 * Turns one prepared mesh into its ordered surface regions. It computes per-triangle unit normals,
 * selects triangles by mode and version from each normal's z component, and grows regions over the
 * selected ones. It then stable-sorts the regions by a quantised plane key of each seed and lays a
 * frame over every region. The sort makes region order follow geometry; regions with equal keys
 * keep the order the grower returned.
 */
#include <algorithm>
#include <cmath>

#include "ql_geo/surfgrid/cluster/cluster.hpp"
#include "ql_geo/surfgrid/numeric.hpp"
#include "ql_geo/surfgrid/work/work.hpp"

namespace ql_geo::surfgrid::work {

std::vector<Vec3> triangle_normals(const prep::Prepped& mesh) {
  std::vector<Vec3> normals(mesh.triangles.size());
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    const auto& tri = mesh.triangles[t];
    const Vec3& a = mesh.coordinates[tri[0]];
    const Vec3& b = mesh.coordinates[tri[1]];
    const Vec3& c = mesh.coordinates[tri[2]];
    const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vec3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (len < 1e-12) continue;  // degenerate: (0, 0, 0), never selected
    normals[t] = {n[0] / len, n[1] / len, n[2] / len};
  }
  return normals;
}

// The tests are disjoint: |nz| <= 0.5 is a wall, above 0.5 is up, below -0.5 is down. Before
// version 7, downward triangles are never selected, so Facades means walls only. A NaN nz fails
// every test and is not selected.
bool selects(Mode mode, std::uint32_t version, double nz) noexcept {
  const bool wall = std::fabs(nz) <= 0.5;
  const bool up = nz > 0.5;
  const bool down = version >= 7 && nz < -0.5;
  switch (mode.value()) {
    case Mode::Facades: return wall || down;
    case Mode::Roofs: return up;
    case Mode::All: return wall || up || down;
  }
  // Reached only for a byte outside the three listed values.
  return false;
}

namespace {

struct RegionKey {
  std::int64_t nx, ny, nz, offset;
  friend bool operator<(const RegionKey& a, const RegionKey& b) {
    if (a.nx != b.nx) return a.nx < b.nx;
    if (a.ny != b.ny) return a.ny < b.ny;
    if (a.nz != b.nz) return a.nz < b.nz;
    return a.offset < b.offset;
  }
};

// The seed's normal quantised to 0.001 and its plane offset (through the seed's first vertex,
// not its centroid) to 1 cm; std::round rounds half away from zero.
RegionKey region_key(const prep::Prepped& mesh, std::span<const Vec3> normals, std::uint64_t seed) {
  const Vec3& n = normals[seed];
  const Vec3& p = mesh.coordinates[mesh.triangles[seed][0]];
  // d is the seed plane's offset n . p. Example: a normal of (0, 0.7071, 0.7071) keys as (0, 707,
  // 707), and an offset of 3.0 keys as 300.
  const double d = n[0] * p[0] + n[1] * p[1] + n[2] * p[2];
  return {num::sat_i64(std::round(n[0] / 0.001)), num::sat_i64(std::round(n[1] / 0.001)),
          num::sat_i64(std::round(n[2] / 0.001)), num::sat_i64(std::round(d / 0.01))};
}

}  // namespace

MeshRegions MeshRegions::create(const prep::Prepped& mesh, Mode mode, std::uint32_t version, double scene_min_z,
                                double grid_size) {
  MeshRegions out;
  out.version = version;
  out.normals = triangle_normals(mesh);
  std::vector<std::uint8_t> selected(mesh.triangles.size(), 0);
  for (std::size_t t = 0; t < selected.size(); ++t) {
    const Vec3& n = out.normals[t];
    const bool degenerate = n[0] == 0.0 && n[1] == 0.0 && n[2] == 0.0;
    // Degenerate triangles are excluded in every mode; their (0, 0, 0) normal would otherwise pass
    // the wall test, since |0| <= 0.5.
    selected[t] = !degenerate && selects(mode, version, n[2]);
  }
  auto grown = cluster::grow_regions(mesh, out.normals, selected);

  // Stable: regions with equal keys keep their creation order (ascending seed).
  std::vector<std::pair<RegionKey, std::size_t>> keyed;
  keyed.reserve(grown.size());
  // Each grown region's first member is its seed for both the key and, later, the frame.
  for (std::size_t r = 0; r < grown.size(); ++r) keyed.push_back({region_key(mesh, out.normals, grown[r][0]), r});
  num::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.regions.reserve(grown.size());
  // Sorting (key, index) pairs and then moving each region list keeps the member lists whole.
  for (const auto& [key, r] : keyed) out.regions.push_back(std::move(grown[r]));

  // Frames are laid over the sorted regions, so frames[i] belongs to regions[i].
  out.frames = work::frames(scene_min_z, grid_size, mesh, out.normals, out.regions, version);
  return out;
}

}  // namespace ql_geo::surfgrid::work
