/*
 * Builds the four tree meshes, each from a trunk prism and a crown shape joined with Mesh::extend,
 * and writes them out as one JSON object. Each builder pushes vertices in a fixed order, so the
 * literal indices in its triangles depend on its ring sizes and must change with them. The poles
 * at 24 and 25, and the tip at 0, are examples of such indices.
 */
#include "ql_simprep/archetypes/archetypes.hpp"

#include <cmath>

#include "ql_base/numtext/numtext.hpp"

namespace ql_simprep::archetypes {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

void push_ring(Mesh& m, std::uint32_t n, double radius, double z) {
  for (std::uint32_t k = 0; k < n; ++k) {
    // Points start on +x and turn counter-clockwise seen from +z; for n = 6, point k = 1 lies at
    // 60 degrees.
    const double theta = (static_cast<double>(k) * kTwoPi) / static_cast<double>(n);
    m.vertices.push_back({radius * std::cos(theta), radius * std::sin(theta), z});
  }
}

}  // namespace

void Mesh::band(std::uint32_t a, std::uint32_t b, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) {
    // The modulo closes the band: the last step joins back to each ring's first point.
    const std::uint32_t jn = (j + 1) % n;
    triangles.push_back({a + j, a + jn, b + jn});
    triangles.push_back({a + j, b + jn, b + j});
  }
}

void Mesh::extend(const Mesh& other) {
  // For example, a six-segment trunk has 13 vertices, so an appended ellipsoid's top pole 24
  // becomes 37.
  const auto base = static_cast<std::uint32_t>(vertices.size());
  vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
  for (const auto& t : other.triangles) triangles.push_back({t[0] + base, t[1] + base, t[2] + base});
}

Mesh trunk(std::uint32_t n, double h, double r) {
  Mesh m;
  push_ring(m, n, r, 0.0);
  push_ring(m, n, r, h);
  m.band(0, n, n);
  // Vertices 0 to n-1 form the foot ring, n to 2n-1 the top ring, and 2n is the foot centre that
  // the fan below closes onto.
  const std::uint32_t foot = 2 * n;
  m.vertices.push_back({0.0, 0.0, 0.0});
  for (std::uint32_t i = 1; i < n; ++i) m.triangles.push_back({foot, i, i - 1});
  m.triangles.push_back({foot, 0, n - 1});
  return m;
}

Mesh ellipsoid(double rxy, double rz, double cz) {
  Mesh m;
  for (int i = 0; i < 3; ++i) {
    // phi is 45, 90 and 135 degrees, so each ring sits at height cz plus rz times cos(phi) with
    // radius rxy times sin(phi). The middle ring is therefore the widest, with radius rxy, at
    // about cz.
    const double phi = (static_cast<double>(i + 1) * kPi) * 0.25;
    push_ring(m, 8, std::sin(phi) * rxy, std::cos(phi) * rz + cz);
  }
  // Index 24 is the top pole and 25 the bottom pole. The bottom fan lists its corners in the
  // opposite turn to the top fan.
  m.vertices.push_back({0.0, 0.0, cz + rz});
  m.vertices.push_back({0.0, 0.0, cz - rz});
  for (std::uint32_t k = 0; k < 7; ++k) m.triangles.push_back({k, k + 1, 24});
  m.triangles.push_back({7, 0, 24});
  m.band(0, 8, 8);
  m.band(8, 16, 8);
  for (std::uint32_t k = 0; k < 7; ++k) m.triangles.push_back({25, 16 + k + 1, 16 + k});
  m.triangles.push_back({25, 16, 23});
  return m;
}

Mesh conifer_crown() {
  Mesh m;
  // t = 0 gives a ring of radius 3 at z 2.4, and t = 0.5 a ring of radius about 1.66 at z 9.2.
  // These are indices 0 to 11 and 12 to 23, with the apex at 24.
  for (const double t : {0.0, 0.5}) push_ring(m, 12, 3.0 * std::pow(1.0 - t, 0.85), 13.6 * t + 2.4);
  m.vertices.push_back({0.0, 0.0, 16.0});
  m.band(0, 12, 12);
  for (std::uint32_t k = 0; k < 11; ++k) m.triangles.push_back({12 + k, 12 + k + 1, 24});
  m.triangles.push_back({23, 12, 24});
  // Index 25 centres the crown's base at z 2.4, which equals the conifer trunk's height in
  // build_all.
  m.vertices.push_back({0.0, 0.0, 2.4});
  for (std::uint32_t k = 0; k < 11; ++k) m.triangles.push_back({25, k + 1, k});
  m.triangles.push_back({25, 0, 11});
  return m;
}

Mesh palm_crown() {
  Mesh m;
  // Index 0 is the tip at z 10, 1 to 10 form the ring of radius 3 at z 8, and 11 is the underside
  // point at z 7.7.
  m.vertices.push_back({0.0, 0.0, 10.0});
  push_ring(m, 10, 3.0, 8.0);
  for (std::uint32_t k = 1; k < 10; ++k) m.triangles.push_back({k, k + 1, 0});
  m.triangles.push_back({10, 1, 0});
  m.vertices.push_back({0.0, 0.0, 7.7});
  for (std::uint32_t k = 1; k < 10; ++k) m.triangles.push_back({11, k + 1, k});
  m.triangles.push_back({11, 1, 10});
  return m;
}

// Each archetype's height is its crown top (broadleaf 8.4 + 3.6 = 12), and its crown diameter is
// twice the crown radius (2 × 5 = 10). Its crown base fraction is the trunk height over the height
// (4.8 / 12 = 0.4; palm 8 / 10 = 0.8).
std::vector<Archetype> build_all() {
  std::vector<Archetype> out;
  {
    Mesh m = trunk(6, 4.800000000000001, 0.6);
    m.extend(ellipsoid(5.0, 3.5999999999999996, 8.4));
    out.push_back({"archetype-broadleaf", 12.0, 10.0, 0.4, std::move(m)});
  }
  {
    Mesh m = trunk(5, 2.4, 0.36);
    m.extend(conifer_crown());
    out.push_back({"archetype-conifer", 16.0, 6.0, 0.15, std::move(m)});
  }
  {
    Mesh m = trunk(6, 2.8000000000000003, 0.24);
    m.extend(ellipsoid(2.0, 5.6, 8.4));
    out.push_back({"archetype-columnar", 14.0, 4.0, 0.2, std::move(m)});
  }
  {
    Mesh m = trunk(6, 8.0, 0.288);
    m.extend(palm_crown());
    out.push_back({"archetype-palm", 10.0, 6.0, 0.8, std::move(m)});
  }
  return out;
}

// For example, -0.0000001 scales to -0.1, std::round gives -0.0, and the division keeps it
// negative zero.
double round6(double v) noexcept { return std::round(v * 1000000.0) / 1000000.0; }

std::string archetype_meshes_json() {
  namespace numtext = ql_base::numtext;
  std::string out;
  out.reserve(4096);
  out.push_back('{');
  bool first = true;
  for (const Archetype& a : build_all()) {
    if (!first) out.push_back(',');
    first = false;
    // Ids are written without escaping; the four fixed ids hold only letters and hyphens.
    out.push_back('"');
    out += a.id;
    out += "\":{\"coordinates\":[";
    bool first_value = true;
    // Coordinates are flattened x, y, z per vertex and are the only values rounded; the dimensions
    // below are written as stored.
    for (const auto& v : a.mesh.vertices) {
      for (const double x : v) {
        if (!first_value) out.push_back(',');
        first_value = false;
        numtext::push_rendered(out, round6(x));
      }
    }
    out += "],\"indices\":[";
    first_value = true;
    for (const auto& t : a.mesh.triangles) {
      for (const std::uint32_t i : t) {
        if (!first_value) out.push_back(',');
        first_value = false;
        numtext::push_u64(out, i);
      }
    }
    out += "],\"height\":";
    numtext::push_rendered(out, a.height);
    out += ",\"crown_diameter\":";
    numtext::push_rendered(out, a.crown_diameter);
    out += ",\"crown_base_fraction\":";
    numtext::push_rendered(out, a.crown_base_fraction);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace ql_simprep::archetypes
