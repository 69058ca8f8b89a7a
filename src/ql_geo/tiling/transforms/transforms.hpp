// Moving geometry between the site frame and tile frames, and the south-west corner of an area
// polygon (the site frame's origin).
#pragma once

#include <optional>
#include <utility>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::transforms {

// (min longitude, min latitude) over the outer ring of a GeoJSON polygon geometry; absent unless
// "coordinates" holds a non-empty first ring of positions with at least two numbers each. The
// "type" is not read, holes are ignored.
std::optional<std::pair<double, double>> polygon_sw(const ql_base::json::Value& geometry);

}  // namespace ql_geo::tiling::transforms
