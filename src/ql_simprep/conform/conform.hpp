// Terrain conform: solids (building meshes) are seated rigidly so that their base sits a skirt
// depth below the terrain, optionally with their base vertices draped onto it, and sensor points
// are draped onto the terrain surface. Only z values ever change; ids, vertex order, triangles
// and point order are kept. The read-only alignment check lists what lies outside the same
// seated band without changing anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ql_geo/mesh_wire/read.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_simprep::conform {

using Mesh = ql_geo::mesh::ReadMesh;
using Point = std::array<double, 3>;
using ql_geo::terrain_sample::TerrainMesh;

// "auto": seat only what lies outside the seated band; "force": seat everything;
// "passthrough": change nothing.
enum class ConformMode : std::uint8_t { Auto, Force, Passthrough };
// "clamp": a solid needs one vertex over the terrain; "skip": it needs every vertex over it.
enum class EdgeRule : std::uint8_t { Clamp, Skip };

std::optional<ConformMode> parse_mode(std::string_view tag) noexcept;
std::optional<EdgeRule> parse_edge_rule(std::string_view tag) noexcept;

// The kernel checks no option: callers guarantee skirt_depth_m >= 0 (finite) and epsilon_m > 0.
struct ConformOptions {
  double skirt_depth_m = 0.5;  // how far below the terrain reference a seated base is placed
  double epsilon_m = 1.0;      // tolerance of the seated band and of point draping
  ConformMode mode = ConformMode::Auto;
  EdgeRule edge_rule = EdgeRule::Clamp;
  bool drape_base = true;      // after seating, drape the base vertices one by one
};

// Every solid and point of a call counts in exactly one of the four counters.
struct ConformReport {
  std::uint64_t seated = 0;
  std::uint64_t passthrough = 0;
  std::uint64_t skipped_off_terrain = 0;
  std::uint64_t skipped_non_finite = 0;
  double max_lift_m = 0.0;  // largest |vertical displacement| applied; a NaN lift is ignored

  friend bool operator==(const ConformReport&, const ConformReport&) = default;
};

struct Conformed {
  std::vector<Mesh> solids;          // same count and order as the input
  std::vector<Point> sensor_points;  // same count and order as the input
  ConformReport report;
};

// Solids first (in parallel on the shared pool from 64 solids on, gathered in input order), then
// the points in order. Never fails.
Conformed conform_scene(std::span<const Mesh> solids, std::span<const Point> sensor_points,
                        const TerrainMesh& terrain, const ConformOptions& options);

// One object outside the seated band. Absent terrain values mean the object lies over no
// terrain; a value that is not finite is written as null.
struct Finding {
  enum class Kind : std::uint8_t { Building, SensorPoint };
  std::uint64_t index = 0;  // position in its own input list (empty solids counted)
  Kind kind = Kind::Building;
  double base_z = 0.0;  // a solid's lowest vertex z, a point's z
  std::optional<double> terrain_z;
  std::optional<double> residual_m;
};

// Solid findings in solid order, then point findings in point order. The solid's terrain
// reference is always taken as under the "clamp" rule. A solid whose lowest z is not a number
// is never aligned; a point whose z is not a number but which lies over the terrain is reported
// as well (conform would skip it, not align it).
std::vector<Finding> scene_alignment(std::span<const Mesh> solids, std::span<const Point> sensor_points,
                                     const TerrainMesh& terrain, double skirt_depth_m, double epsilon_m);

}  // namespace ql_simprep::conform
