/*
 * Decides whether two closed segments meet from four cross products, each giving the side of one
 * segment's line on which an end of the other lies.
 */
#include "ql_geo/tiling/geom/geom.hpp"

#include <algorithm>

namespace ql_geo::tiling::geom {
namespace {

// c within the closed bounding box of a and b.
bool in_box(Point a, Point b, Point c) noexcept {
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
         c.y <= std::max(a.y, b.y);
}

bool opposite(double a, double b) noexcept { return (a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0); }

}  // namespace

bool segments_intersect(Point p, Point q, Point r, Point s) noexcept {
  // E.g. p (0,0), q (2,0), r (1,−1), s (1,1) give d1 −2, d2 2, d3 2, d4 −2: a proper crossing.
  const double d1 = (r.y - p.y) * (q.x - p.x) - (r.x - p.x) * (q.y - p.y);
  const double d2 = (s.y - p.y) * (q.x - p.x) - (s.x - p.x) * (q.y - p.y);
  const double d3 = (p.y - r.y) * (s.x - r.x) - (p.x - r.x) * (s.y - r.y);
  const double d4 = (q.y - r.y) * (s.x - r.x) - (q.x - r.x) * (s.y - r.y);
  if (opposite(d1, d2) && opposite(d3, d4)) return true;
  // A zero product puts that end on the other segment's line, and the box test keeps it within the
  // segment itself.
  return (d1 == 0.0 && in_box(p, q, r)) || (d2 == 0.0 && in_box(p, q, s)) || (d3 == 0.0 && in_box(r, s, p)) ||
         (d4 == 0.0 && in_box(r, s, q));
}

}  // namespace ql_geo::tiling::geom
