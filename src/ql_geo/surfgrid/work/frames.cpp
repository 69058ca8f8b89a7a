/*
 * Lays a grid frame over each surface region of one prepared mesh. Each frame has a unit normal
 * taken from the region's seed triangle, two in-plane axes, the region's extent along those axes
 * measured from an anchor vertex, and cell counts at the grid size. Walls take a horizontal u axis
 * perpendicular to the normal. Roofs and undersides take u along a side of the minimum-area
 * rectangle around their projected vertices, found from a monotone-chain convex hull. Horizontal
 * regions at ground level get no frame, and `frames` keeps one entry per region, so entry i always
 * belongs to region i.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "ql_geo/surfgrid/numeric.hpp"
#include "ql_geo/surfgrid/work/work.hpp"

namespace ql_geo::surfgrid::work {

// Uses the saturating 64-bit counts, not the clamped 32-bit ones, so a huge region reports its
// full size to budget checks.
std::uint64_t region_cells(const std::optional<WorkFrame>& frame) noexcept {
  return frame ? num::sat_mul(frame->nu, frame->nv) : 0;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 normalise(const Vec3& a) {
  const double len = std::sqrt(dot(a, a));
  return {a[0] / len, a[1] / len, a[2] / len};
}

struct P2 {
  double x, y;
};

// (b - a) x (c - a) of three plane points.
double turn(const P2& a, const P2& b, const P2& c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// Convex hull by the monotone chain over points sorted by (x, y) without repeats; collinear
// points are dropped and the list ends with its first point repeated.
std::vector<P2> hull(const std::vector<P2>& pts) {
  // Both chains together never hold more than twice the points plus the closing one, so this
  // capacity is enough for every push.
  std::vector<P2> h;
  h.reserve(2 * pts.size() + 1);
  // Lower chain: pop while the last two kept points and p fail to turn counter-clockwise (turn <=
  // 0), which also removes collinear middle points.
  for (const P2& p : pts) {
    while (h.size() >= 2 && turn(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  // The upper chain may pop only down to the lower chain's last point, which both chains share.
  // Counting k down from size - 2 to 0 ends the list with the first point again.
  const std::size_t lower = h.size() + 1;
  for (std::size_t k = pts.size() - 1; k-- > 0;) {
    const P2& p = pts[k];
    while (h.size() >= lower && turn(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  return h;
}

// The direction of the side of the minimum-area rectangle around the points; the first of equal
// rectangles wins and a NaN area never does.
P2 min_area_direction(const std::vector<P2>& list) {
  double best = kInf;
  P2 dir{1.0, 0.0};
  // Each edge from point i to the next, wrapping to 0, is tried as a rectangle side. The hull's
  // repeated closing point makes the wrap edge zero length, so it is skipped.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::size_t j = i + 1 < list.size() ? i + 1 : 0;
    const P2 e{list[j].x - list[i].x, list[j].y - list[i].y};
    const double len = std::sqrt(e.x * e.x + e.y * e.y);
    if (len < 1e-12) continue;
    const P2 d{e.x / len, e.y / len};
    // a is a point's coordinate along the edge direction and b its coordinate across it; their
    // ranges are the rectangle's two sides.
    double a_lo = kInf, a_hi = -kInf, b_lo = kInf, b_hi = -kInf;
    for (const P2& q : list) {
      const double a = d.x * q.x + d.y * q.y;
      const double b = d.x * q.y - d.y * q.x;
      a_lo = std::min(a_lo, a), a_hi = std::max(a_hi, a);
      b_lo = std::min(b_lo, b), b_hi = std::max(b_hi, b);
    }
    const double area = (a_hi - a_lo) * (b_hi - b_lo);
    // Strict less keeps the first of equal areas, and a NaN area compares false. If every edge is
    // skipped, the result stays (1, 0).
    if (area < best) {
      best = area;
      dir = d;
    }
  }
  return dir;
}

// Axes of a roof or an underside: along a side of the minimum-area rectangle of its vertices.
Vec3 horizontal_u(const prep::Prepped& mesh, std::span<const std::uint64_t> region, const Vec3& n) {
  const Vec3 up{0.0, 0.0, 1.0};
  // In-plane basis (a, b): a is the horizontal up x n, except for nearly vertical normals (|nz| >=
  // 0.999), where that cross product is too short and the world x axis is used.
  const Vec3 a = std::fabs(n[2]) < 0.999 ? normalise(cross(up, n)) : Vec3{1.0, 0.0, 0.0};
  const Vec3 b = normalise(cross(n, a));
  // Vertices are projected relative to the seed triangle's first vertex.
  const Vec3& p0 = mesh.coordinates[mesh.triangles[region[0]][0]];
  std::vector<P2> pts;
  pts.reserve(region.size() * 3);
  for (std::uint64_t t : region)
    for (std::uint32_t vi : mesh.triangles[t]) {
      const Vec3 d = sub(mesh.coordinates[vi], p0);
      pts.push_back({dot(a, d), dot(b, d)});
    }
  // Sorting by x, then y, under the total order, and then dropping exact repeats gives the sorted,
  // repeat-free input that hull requires.
  num::stable_sort(pts.begin(), pts.end(), [](const P2& l, const P2& r) {
    if (num::total_key(l.x) != num::total_key(r.x)) return num::total_less(l.x, r.x);
    return num::total_less(l.y, r.y);
  });
  std::size_t kept = 0;
  for (std::size_t k = 0; k < pts.size(); ++k)
    if (kept == 0 || !(pts[k].x == pts[kept - 1].x && pts[k].y == pts[kept - 1].y)) pts[kept++] = pts[k];
  pts.resize(kept);
  // A single distinct point keeps the basis direction a. Two points skip the hull, and their
  // joining direction wins as the first of two zero-area rectangles.
  P2 d{1.0, 0.0};
  if (pts.size() >= 3)
    d = min_area_direction(hull(pts));
  else if (pts.size() == 2)
    d = min_area_direction(pts);
  // The chosen plane direction is carried back to 3D through the basis vectors a and b.
  return normalise({d.x * a[0] + d.y * b[0], d.x * a[1] + d.y * b[1], d.x * a[2] + d.y * b[2]});
}

std::optional<WorkFrame> frame_of(double scene_min_z, double g, const prep::Prepped& mesh,
                                  std::span<const Vec3> normals, std::span<const std::uint64_t> region,
                                  std::uint32_t version) {
  WorkFrame f;
  // The region must be non-empty; its first triangle is the seed whose normal orients the whole
  // frame.
  const std::uint64_t seed = region[0];
  f.normal = normalise(normals[seed]);
  const Vec3& n = f.normal;
  const double nz = n[2];
  // Horizontal means |nz| strictly above 0.5, matching the thresholds of `selects`; nz of exactly
  // +/-0.5 is a wall.
  const bool horizontal = nz < -0.5 || nz > 0.5;
  if (horizontal) {
    double z_lo = kInf, z_hi = -kInf;
    for (std::uint64_t t : region)
      for (std::uint32_t vi : mesh.triangles[t]) {
        const double z = mesh.coordinates[vi][2];
        if (z < z_lo) z_lo = z;
        if (z > z_hi) z_hi = z;
      }
    // An underside is dropped when even its highest vertex is at most 0.5 above the scene's lowest
    // z. A roof is tested on its highest vertex from version 7, and on its lowest before that.
    // Example: with scene_min_z 0 and roof z from 0.2 to 3.0, version 7 keeps the roof (3.0 > 0.5)
    // and version 6 drops it (0.2 <= 0.5).
    const double h = scene_min_z + 0.5;
    if (nz < -0.5 && z_hi <= h) return std::nullopt;
    if (nz > 0.5 && (version >= 7 ? z_hi : z_lo) <= h) return std::nullopt;
    f.u = horizontal_u(mesh, region, n);
  } else {
    // A wall's u is its normal turned 90 degrees about z in plan. Since |nz| <= 0.5, the plan part
    // of a unit normal has length at least 0.87, so u is never zero.
    f.u = normalise({-n[1], n[0], 0.0});
  }
  f.v = normalise(cross(n, f.u));

  f.anchor = mesh.coordinates[mesh.triangles[seed][0]];
  // One pass over every vertex of every triangle (shared vertices count again) gathers the u and v
  // ranges from the anchor and sums each vertex's offset along the normal.
  double u_lo = kInf, u_hi = -kInf, v_lo = kInf, v_hi = -kInf, sum = 0.0;
  for (std::uint64_t t : region)
    for (std::uint32_t vi : mesh.triangles[t]) {
      const Vec3& p = mesh.coordinates[vi];
      const Vec3 d = sub(p, f.anchor);
      const double u = dot(f.u, d), v = dot(f.v, d);
      if (u < u_lo) u_lo = u;
      if (u > u_hi) u_hi = u;
      if (v < v_lo) v_lo = v;
      if (v > v_hi) v_hi = v;
      sum += dot(n, p);
    }
  // mean is the average offset over three vertices per triangle. plane_point is the anchor moved
  // along n by the gap between that mean and the anchor's own offset.
  const double mean = sum / (3.0 * static_cast<double>(region.size()));
  const double lift = mean - dot(n, f.anchor);
  f.plane_point = {f.anchor[0] + lift * n[0], f.anchor[1] + lift * n[1], f.anchor[2] + lift * n[2]};
  f.u_min = u_lo;
  f.v_min = v_lo;

  // Extents are rounded up to whole cells, with at least one cell even for zero extent; e.g. an
  // extent of 10.2 at g = 1 gives 11 cells.
  const double cu = std::ceil((u_hi - u_lo) / g), cv = std::ceil((v_hi - v_lo) / g);
  f.nu = std::max<std::uint64_t>(num::sat_u64(cu), 1);
  f.nv = std::max<std::uint64_t>(num::sat_u64(cv), 1);
  f.nu32 = std::max<std::uint32_t>(num::sat_u32(cu), 1);
  f.nv32 = std::max<std::uint32_t>(num::sat_u32(cv), 1);
  f.up = nz > 0.5;
  f.down = nz < -0.5;
  return f;
}

}  // namespace

std::vector<std::optional<WorkFrame>> frames(double scene_min_z, double grid_size, const prep::Prepped& mesh,
                                             std::span<const Vec3> normals,
                                             std::span<const std::vector<std::uint64_t>> regions,
                                             std::uint32_t version) {
  std::vector<std::optional<WorkFrame>> out;
  out.reserve(regions.size());
  for (const auto& region : regions) out.push_back(frame_of(scene_min_z, grid_size, mesh, normals, region, version));
  return out;
}

}  // namespace ql_geo::surfgrid::work
