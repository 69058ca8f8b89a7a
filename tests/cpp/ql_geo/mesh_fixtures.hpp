// Small meshes shared by the mesh tests: a unit cube and a tetrahedron wound outward, plus the
// signed volume used to check outward results independently of the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace mesh_fixtures {

using Face = std::array<std::uint32_t, 3>;
using P3 = std::array<double, 3>;

// Vertex i of the unit cube is (i & 1, (i >> 1) & 1, (i >> 2) & 1), shifted by `at`.
inline std::vector<P3> cube_positions(P3 at = {0, 0, 0}, double size = 1.0) {
  std::vector<P3> p;
  for (int i = 0; i < 8; ++i)
    p.push_back({at[0] + size * (i & 1), at[1] + size * ((i >> 1) & 1), at[2] + size * ((i >> 2) & 1)});
  return p;
}

inline std::vector<Face> cube_faces(std::uint32_t base = 0) {
  std::vector<Face> f = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                         {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  for (auto& x : f)
    for (auto& i : x) i += base;
  return f;
}

inline std::vector<P3> tetra_positions() { return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }
inline std::vector<Face> tetra_faces() { return {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}; }

inline Face reversed(Face f) { return {f[0], f[2], f[1]}; }

// Six times the signed volume about the origin; positive when the faces point outward.
template <class Pts>
double signed_volume6(const Pts& p, const std::vector<Face>& faces) {
  double v = 0;
  for (const auto& f : faces) {
    const auto &a = p[f[0]], &b = p[f[1]], &c = p[f[2]];
    v += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
         double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
         double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
  }
  return v;
}

}  // namespace mesh_fixtures
