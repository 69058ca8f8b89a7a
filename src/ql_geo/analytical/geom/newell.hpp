// Small vector algebra of the analytical import and Newell's vector area of a polygon.
// Every sum, product and normalisation is written out in one fixed order (the build never
// contracts them into fused multiply-adds), so results are the same on every machine.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <span>

namespace ql_geo::analytical::geom {

using Vec3 = std::array<double, 3>;

inline Vec3 add(const Vec3& a, const Vec3& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 scale(const Vec3& a, double k) noexcept { return {a[0] * k, a[1] * k, a[2] * k}; }
inline Vec3 neg(const Vec3& a) noexcept { return {-a[0], -a[1], -a[2]}; }
inline double dot(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const Vec3& a) noexcept { return std::sqrt(dot(a, a)); }

struct VectorArea {
  double area;  // > 0
  Vec3 normal;  // unit length, right-hand rule on the vertex order
};

// Newell's vector area about the first vertex; none below three points or when the summed
// vector is no longer than 1e-12.
inline std::optional<VectorArea> newell(std::span<const Vec3> points) noexcept {
  if (points.size() < 3) return std::nullopt;
  const Vec3& p0 = points[0];
  Vec3 n{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i + 1 < points.size(); ++i) n = add(n, cross(sub(points[i], p0), sub(points[i + 1], p0)));
  const double len = norm(n);
  if (!(len > 1e-12)) return std::nullopt;
  return VectorArea{len / 2.0, {n[0] / len, n[1] / len, n[2] / len}};
}

}  // namespace ql_geo::analytical::geom
