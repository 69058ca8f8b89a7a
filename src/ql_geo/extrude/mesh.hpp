// Prism meshes of footprint polygons: ring reading (closing vertex dropped, too-short rings
// passed over, outer rings counter-clockwise and holes clockwise) and one prism per polygon,
// from z = 0 to its height, in a local metre frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/project/project.hpp"

namespace ql_geo::extrude::mesh {

struct Position {
  double lon, lat;
};
using Ring = std::vector<Position>;
// Outer ring first, then the holes.
using Rings = std::vector<Ring>;

// One building's mesh under construction: x, y, z triples and index triples.
struct Mesh {
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
};

inline constexpr std::string_view kTooFewPositions = "footprint has fewer than three positions";
inline constexpr std::string_view kTriangulationFailed = "Unknown error";
// A triangulation refused for its work (the budgets of ql_geo::earcut) is named with its figures
// instead, e.g. "the polygon of 1600 vertices crosses itself past its budget of 1844800 steps for
// splitting it".
// A finite position so far from the frame's origin (a longitude of 1e308) that its metres
// overflow: the mesh could only be written with null coordinates.
inline constexpr std::string_view kNotFiniteInFrame =
    "footprint position does not project to finite metres in the local frame";

// The polygons of a GeoJSON geometry (Polygon or MultiPolygon; anything else holds none).
std::vector<Rings> polygon_rings(const ql_base::json::Value& geometry);

// The cleaned and oriented rings of one polygon's coordinates, or none.
std::optional<Rings> rings_of(const ql_base::json::Value& coordinates);

// Appends the prism of one polygon at height h; the failure text when it cannot be built.
std::optional<std::string> append_prism(Mesh& mesh, const Rings& rings, const project::LocalFrame& frame, double h);

}  // namespace ql_geo::extrude::mesh
