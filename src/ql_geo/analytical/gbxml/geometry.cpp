/*
 * Turns PolyLoop, CartesianPoint and RectangularGeometry elements into points in metres by
 * multiplying every number read by the caller's scale. poly_loop cleans a loop point by point, and
 * point reads a single position. local_outline prefers a loop of more than two points over a Width
 * × Height rectangle in the element's own plane at z = 0. usable keeps a polygon only when
 * geom::newell gives a result for it.
 */
#include "ql_geo/analytical/gbxml/geometry.hpp"

#include <cmath>
#include <limits>

namespace ql_geo::analytical::gbxml::geometry {

namespace {

bool same(const Vec3& a, const Vec3& b) noexcept {
  // The tolerance applies after scaling, so it is 1e-9 metres per axis.
  return std::fabs(a[0] - b[0]) < 1e-9 && std::fabs(a[1] - b[1]) < 1e-9 && std::fabs(a[2] - b[2]) < 1e-9;
}

double coordinate(dom::Node c, double scale) {
  auto v = dom::number_text(c);
  // NaN marks an unreadable coordinate, so poly_loop's finiteness check drops the whole point.
  return v ? *v * scale : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

Polygon poly_loop(dom::Node loop, double scale) {
  Polygon out;
  for (dom::Node p = dom::child(loop, "CartesianPoint"); p; p = dom::next_named(p, "CartesianPoint")) {
    const dom::Node cx = dom::child(p, "Coordinate");
    if (!cx) continue;
    const dom::Node cy = dom::next_named(cx, "Coordinate");
    if (!cy) continue;
    const dom::Node cz = dom::next_named(cy, "Coordinate");
    // A missing third Coordinate gives z = 0, so two-coordinate points lie in the plane z = 0.
    const Vec3 q{coordinate(cx, scale), coordinate(cy, scale), cz ? coordinate(cz, scale) : 0.0};
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
    // Only consecutive repeats are removed. A, A, B becomes A, B, while A, B, A keeps its last A
    // until the closing check below.
    if (!out.empty() && same(out.back(), q)) continue;
    out.push_back(q);
  }
  while (out.size() > 1 && same(out.back(), out.front())) out.pop_back();
  return out;
}

std::optional<Vec3> point(dom::Node cartesian_point, double scale) {
  Vec3 q{0.0, 0.0, 0.0};
  dom::Node c = dom::child(cartesian_point, "Coordinate");
  // Stops at the first missing Coordinate, leaving the later axes 0. A fourth Coordinate is never
  // read.
  for (int axis = 0; axis < 3 && c; ++axis) {
    auto v = dom::number_text(c);
    if (!v) return std::nullopt;
    q[axis] = *v * scale;
    c = dom::next_named(c, "Coordinate");
  }
  return q;
}

std::optional<Polygon> local_outline(dom::Node rectangular, double scale) {
  if (const dom::Node loop = dom::child(rectangular, "PolyLoop")) {
    Polygon p = poly_loop(loop, scale);
    if (p.size() > 2) return p;
  }
  auto w = dom::number_text(dom::child(rectangular, "Width"));
  auto h = dom::number_text(dom::child(rectangular, "Height"));
  if (!w || !h) return std::nullopt;
  // Corners (0,0), (w,0), (w,h), (0,h) in the local plane. For w = 2, h = 1 and scale 0.5, the far
  // corner is (1, 0.5, 0).
  return Polygon{{0.0, 0.0, 0.0}, {*w * scale, 0.0, 0.0}, {*w * scale, *h * scale, 0.0}, {0.0, *h * scale, 0.0}};
}

std::optional<Polygon> usable(Polygon polygon) {
  if (!geom::newell(polygon)) return std::nullopt;
  return polygon;
}

}  // namespace ql_geo::analytical::gbxml::geometry
