// Writing polygons back as GeoJSON geometry objects. Numbers are held as the f64 values
// unchanged; the caller's writer decides their digits (a non-finite value becomes null there).
#pragma once

#include <span>

#include "ql_base/json/value.hpp"
#include "ql_geodata/geojson/geometry.hpp"

namespace ql_geodata::geojson {

// The exterior ring, then each hole, each ring a list of [x, y] written exactly as held.
ql_base::json::Value polygon_rings(const Polygon& polygon);

// {"type": "Polygon", "coordinates": rings} for exactly one polygon, otherwise
// {"type": "MultiPolygon", "coordinates": [rings, ...]} (an empty list too).
ql_base::json::Value geometry_value(std::span<const Polygon> polygons);

}  // namespace ql_geodata::geojson
