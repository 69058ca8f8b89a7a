// Exact segment predicates of the polygon checks and the tile grid: plain f64 arithmetic in a
// fixed order, no tolerance.
#pragma once

namespace ql_geo::tiling::geom {

struct Point {
  double x;
  double y;
};

// Whether the closed segments p-q and r-s share a point: a proper crossing, or an end point lying
// on the other segment (so touching ends and overlapping collinear segments meet).
bool segments_intersect(Point p, Point q, Point r, Point s) noexcept;

}  // namespace ql_geo::tiling::geom
