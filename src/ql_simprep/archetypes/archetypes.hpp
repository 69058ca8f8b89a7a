// The four low-poly tree templates (broadleaf, conifer, columnar, palm), built by code so a viewer
// that instances them shows the very geometry and dimensions the simulation uses. The baked
// archetype registry holds exactly these meshes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ql_simprep::archetypes {

// Positions in metres with the tree's foot at the origin and +z up; triangles index `vertices`.
struct Mesh {
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;

  // Joins the ring of `count` vertices starting at `first_ring` to the ring starting at
  // `second_ring`: two triangles per ring step.
  void band(std::uint32_t first_ring, std::uint32_t second_ring, std::uint32_t count);
  // Appends another mesh, its indices raised by this mesh's vertex count.
  void extend(const Mesh& other);
};

// A ring of `segments` points at radius `radius`, open at the top, with a fan closing its foot.
Mesh trunk(std::uint32_t segments, double height, double radius);
// Three rings of eight points between a top and a bottom point.
Mesh ellipsoid(double radius_xy, double radius_z, double centre_z);
Mesh conifer_crown();
Mesh palm_crown();

struct Archetype {
  std::string_view id;
  double height;
  double crown_diameter;
  double crown_base_fraction;
  Mesh mesh;
};

// The four archetypes in their fixed order.
std::vector<Archetype> build_all();

// Coordinates rounded to six decimals, halves away from zero, the sign of zero kept.
double round6(double v) noexcept;

// {id: {coordinates, indices, height, crown_diameter, crown_base_fraction}} as compact JSON.
std::string archetype_meshes_json();

}  // namespace ql_simprep::archetypes
