// Planar helpers of the analytical import: in-plane frames, the area-weighted centroid, the
// point-in-polygon test of a planar polygon and the point-to-segment distance.
#pragma once

#include <cmath>
#include <span>

#include "ql_geo/analytical/geom/newell.hpp"

namespace ql_geo::analytical::geom {

inline constexpr double kDegree = 0.017453292519943295;

struct Frame {
  Vec3 n, u, v;
};

// u is horizontal (Z × n normalised) unless the plane is horizontal, then +X; v = n × u.
inline Frame frame_from_normal(const Vec3& n) noexcept {
  const Vec3 z{0.0, 0.0, 1.0};
  const Vec3 zn = cross(z, n);
  const double len = norm(zn);
  Vec3 u{1.0, 0.0, 0.0};
  if (len > 1e-12) u = {zn[0] / len, zn[1] / len, zn[2] / len};
  return Frame{n, u, cross(n, u)};
}

// Azimuth from +Y toward +X, tilt from straight up, both in degrees.
inline Frame frame_from_azimuth_tilt(double azimuth_deg, double tilt_deg) noexcept {
  const double a = azimuth_deg * kDegree, t = tilt_deg * kDegree;
  const Vec3 n{std::sin(a) * std::sin(t), std::cos(a) * std::sin(t), std::cos(t)};
  return frame_from_normal(n);
}

// Area-weighted centroid of a polygon seen along the unit normal m; the vertex mean when the
// weights cancel (or there are fewer than three vertices).
inline Vec3 centroid(std::span<const Vec3> p, const Vec3& m) noexcept {
  double wsum = 0.0;
  Vec3 acc{0.0, 0.0, 0.0};
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    const double w = dot(cross(sub(p[i], p[0]), sub(p[i + 1], p[0])), m) / 2.0;
    const Vec3 sum = add(add(p[0], p[i]), p[i + 1]);
    const Vec3 c{sum[0] / 3.0, sum[1] / 3.0, sum[2] / 3.0};
    wsum += w;
    acc = add(acc, scale(c, w));
  }
  if (std::fabs(wsum) <= 1e-12) {
    Vec3 mean{0.0, 0.0, 0.0};
    for (const Vec3& q : p) mean = add(mean, q);
    const double k = static_cast<double>(p.size());
    return p.empty() ? mean : Vec3{mean[0] / k, mean[1] / k, mean[2] / k};
  }
  return {acc[0] / wsum, acc[1] / wsum, acc[2] / wsum};
}

// Crossing-number test in the two axes left after dropping the normal's dominant one.
inline bool point_in_polygon(const Vec3& h, std::span<const Vec3> p, const Vec3& m) noexcept {
  if (p.empty()) return false;
  int a = 0, b = 1;
  const double mx = std::fabs(m[0]), my = std::fabs(m[1]), mz = std::fabs(m[2]);
  if (my <= mx && mz <= mx) a = 1, b = 2;
  else if (my < mz) a = 0, b = 1;
  else a = 0, b = 2;
  bool inside = false;
  for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    const Vec3& pi = p[i];
    const Vec3& pj = p[j];
    if ((h[b] < pi[b]) != (h[b] < pj[b]) && h[a] < (pj[a] - pi[a]) * (h[b] - pi[b]) / (pj[b] - pi[b]) + pi[a])
      inside = !inside;
  }
  return inside;
}

inline double segment_distance(const Vec3& h, const Vec3& p, const Vec3& q) noexcept {
  const Vec3 d = sub(q, p);
  const double len2 = dot(d, d);
  double t = 0.0;
  if (len2 > 0.0) {
    t = dot(sub(h, p), d) / len2;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  }
  return norm(sub(h, add(p, scale(d, t))));
}

}  // namespace ql_geo::analytical::geom
