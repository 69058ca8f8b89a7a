// Small meshes for the synthesis tests, built through preparation so that they are what the
// per-building steps really see.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ql_geo/surfgrid/prep/prep.hpp"

namespace synth_fixtures {

using Vec3 = std::array<double, 3>;
using Tri = std::array<std::uint32_t, 3>;

struct Mesh {
  std::vector<Vec3> coordinates;
  std::vector<Tri> triangles;
  void add_quad(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {  // counter-clockwise seen from outside
    const auto base = static_cast<std::uint32_t>(coordinates.size());
    coordinates.insert(coordinates.end(), {a, b, c, d});
    triangles.push_back({base, base + 1, base + 2});
    triangles.push_back({base, base + 2, base + 3});
  }
};

// An axis-aligned box with outward faces (-x, +x, -y, +y, -z, +z as quads).
inline Mesh box(double x0, double y0, double z0, double x1, double y1, double z1) {
  Mesh m;
  m.add_quad({x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0});  // -x
  m.add_quad({x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});  // +x
  m.add_quad({x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});  // -y
  m.add_quad({x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0});  // +y
  m.add_quad({x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0});  // -z
  m.add_quad({x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});  // +z
  return m;
}

// A wall in the plane y = y0 facing -y, x from x0 to x0 + width, z from z0 to z0 + height.
inline Mesh wall(double width, double height, double x0 = 0.0, double z0 = 0.0, double y0 = 0.0) {
  Mesh m;
  m.add_quad({x0, y0, z0}, {x0 + width, y0, z0}, {x0 + width, y0, z0 + height}, {x0, y0, z0 + height});
  return m;
}

inline ql_geo::surfgrid::prep::Prepped prepared(const Mesh& m, const std::string& id = "b1",
                                                ql_geo::mesh_clean::MeshCleaning cleaning =
                                                    ql_geo::mesh_clean::MeshCleaning::Auto) {
  auto p = ql_geo::surfgrid::prep::prepare_buffers(id, m.coordinates, m.triangles, cleaning);
  return p && *p ? std::move(**p) : ql_geo::surfgrid::prep::Prepped{};
}

}  // namespace synth_fixtures
