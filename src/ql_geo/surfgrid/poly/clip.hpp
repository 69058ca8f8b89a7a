// Clipping a square grid cell against one counter-clockwise triangle (Sutherland-Hodgman with
// fast paths for the common cases: a cell wholly outside one edge, a cell inside all three).
// "Inside" an edge means a non-negative cross product of the edge with the vector to the point.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace ql_geo::surfgrid::poly {

struct P2 {
  double x, y;
};

class ClipBuf {
 public:
  // The clipped polygon (possibly empty), valid until the next call. `square` is counter-
  // clockwise; so is `tri`.
  std::span<const P2> clip_ccw(const std::array<P2, 4>& square, const std::array<P2, 3>& tri);

  // A step against one edge gives at most one point per crossing besides the points it keeps,
  // and a closed polygon crosses an edge at most as often as it has points: each of the three
  // steps at most doubles the square's four points.
  static constexpr std::size_t kMaxPoints = 4 << 3;

 private:
  std::array<P2, kMaxPoints> a_, b_;
};

}  // namespace ql_geo::surfgrid::poly
