// Reading gbXML geometry elements into metre coordinates.
#pragma once

#include <optional>
#include <vector>

#include "ql_geo/analytical/gbxml/dom.hpp"
#include "ql_geo/analytical/geom/newell.hpp"

namespace ql_geo::analytical::gbxml::geometry {

using geom::Vec3;
using Polygon = std::vector<Vec3>;

// The CartesianPoints of a PolyLoop: points with fewer than two Coordinates, non-finite ones and
// repeats of the previous point (within 1e-9 per axis) are skipped, and closing repeats of the
// first point are dropped.
Polygon poly_loop(dom::Node loop, double scale);
// A CartesianPoint: missing Coordinates read 0 from the first missing axis on; a Coordinate
// without a number makes the point absent.
std::optional<Vec3> point(dom::Node cartesian_point, double scale);
// A RectangularGeometry's outline in its own plane: its PolyLoop when that has more than two
// points, else the Width × Height rectangle.
std::optional<Polygon> local_outline(dom::Node rectangular, double scale);
// The polygon when it has a vector area.
std::optional<Polygon> usable(Polygon polygon);

}  // namespace ql_geo::analytical::gbxml::geometry
