/*
 * Quantises sensor points and normals into u16 columns and decodes them back. For each axis,
 * points keep the minimum as origin and step = (max − min) / 65535, and each value is stored as
 * round((p − min) / step). Normals are scaled to unit L1 length, folded onto the octahedron, and
 * mapped from [−1, 1] to [0, 65535]. decode_sensors reverses both using the origin, step and
 * normals flag of a SensorHeader, and decode_normal undoes the fold and rescales to unit Euclidean
 * length.
 */
#include "ql_geo/binary_geometry/sensors/sensors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ql_base/le/le.hpp"

namespace ql_geo::binary_geometry::sensors {

namespace {

// round() is half away from zero; NaN cannot reach here.
std::uint16_t quantise(double x) noexcept {
  // Halves round outward, so 2.5 becomes 3. Zero and anything negative give 0, and values at or
  // above 65535 are clamped to 65535.
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(r);
}

// Zero counts as positive, so folding a value lying on an axis still picks a definite side.
double sign(double t) noexcept { return t < 0.0 ? -1.0 : 1.0; }

std::string span_message(double span) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "sensor-points span %.1f m on one axis; the binary sensor columns keep every sensor within %.1f cm "
                "only up to %.0f m",
                span, 1.5, 1966.05);
  return buf;
}

}  // namespace

std::expected<EncodedSensors, GeometryFrameError> encode_sensors(std::span<const Point> points,
                                                                 const std::vector<Point>* normals) {
  EncodedSensors out;
  out.count = points.size();
  out.has_normals = normals != nullptr;
  std::array<double, 3> lo{};
  // With no points, origin and step stay zero and the point column stays empty.
  if (!points.empty()) {
    for (int a = 0; a < 3; ++a) {
      double mn = points[0][a];
      double mx = points[0][a];
      for (const Point& p : points) {
        if (!std::isfinite(p[a])) return invalid("sensor-points values must be finite");
        mn = std::min(mn, p[a]);
        mx = std::max(mx, p[a]);
      }
      const double step = (mx - mn) / 65535.0;
      // The worst rounding error is half a step. A 1000 m span gives a step of about 1.53 cm (half
      // 0.76 cm) and is accepted; a 2000 m span gives a half step of about 1.53 cm and is refused.
      if (0.5 * step > 0.015) return invalid(span_message(mx - mn));
      lo[a] = mn;
      out.step[a] = step;
    }
    out.origin = lo;
    out.points.reserve(3 * points.size());
    for (const Point& p : points)
      for (int a = 0; a < 3; ++a) out.points.push_back(out.step[a] == 0.0 ? 0 : quantise((p[a] - lo[a]) / out.step[a]));
  }
  if (normals) {
    if (normals->size() != points.size())
      return invalid("sensor-normals length " + std::to_string(normals->size()) + " != sensor-points length " +
                     std::to_string(points.size()));
    out.normals.reserve(2 * normals->size());
    for (std::size_t k = 0; k < normals->size(); ++k) {
      const auto [x, y, z] = (*normals)[k];
      // L1 length, so after division |u| + |v| + |z| = 1 and (u, v) lies on the octahedron's upper
      // face.
      const double length = std::fabs(x) + std::fabs(y) + std::fabs(z);
      if (!std::isfinite(length) || length == 0.0)
        return invalid("sensor-normals[" + std::to_string(k) + "] must be finite and non-zero");
      double u = x / length;
      double v = y / length;
      // The lower hemisphere is folded into the square's outer corners. For example, (0, 0, −1)
      // becomes u = v = 1 and is stored as (65535, 65535); decode_normal folds it back to (0, 0,
      // −1).
      if (z < 0.0) {
        const double fu = (1.0 - std::fabs(v)) * sign(u);
        const double fv = (1.0 - std::fabs(u)) * sign(v);
        u = fu;
        v = fv;
      }
      // max(c, −1) keeps slight excursions below −1 at code 0. The map sends −1 to 0, 0 to 32768
      // after rounding 32767.5, and 1 to 65535.
      for (double c : {u, v}) out.normals.push_back(quantise((std::max(c, -1.0) * 0.5 + 0.5) * 65535.0));
    }
  }
  return out;
}

Point decode_normal(std::uint16_t a, std::uint16_t b) noexcept {
  double u = 2.0 * (a / 65535.0) - 1.0;
  double v = 2.0 * (b / 65535.0) - 1.0;
  const double z = 1.0 - std::fabs(u) - std::fabs(v);
  if (z < 0.0) {
    const double fu = (1.0 - std::fabs(v)) * sign(u);
    const double fv = (1.0 - std::fabs(u)) * sign(v);
    u = fu;
    v = fv;
  }
  // The octahedral point has unit L1 length, so it is scaled here to unit Euclidean length.
  const double length = std::sqrt((u * u + v * v) + z * z);
  return {u / length, v / length, z / length};
}

DecodedSensors decode_sensors(const SensorHeader& header, std::string_view point_values,
                              std::string_view normal_values) {
  DecodedSensors out;
  // No bounds are checked here: the caller's checked counts must give at least 6·count bytes of
  // points and, with normals, 4·count bytes of normals.
  out.points.resize(header.count);
  for (std::uint64_t k = 0; k < header.count; ++k)
    for (int a = 0; a < 3; ++a) {
      const std::uint16_t q = ql_base::le::load<std::uint16_t>(point_values.data() + 2 * (3 * k + a));
      const double offset = q * header.step[a];
      out.points[k][a] = header.origin[a] + offset;
    }
  if (header.normals) {
    out.normals.emplace(header.count);
    for (std::uint64_t k = 0; k < header.count; ++k)
      (*out.normals)[k] = decode_normal(ql_base::le::load<std::uint16_t>(normal_values.data() + 4 * k),
                                        ql_base::le::load<std::uint16_t>(normal_values.data() + 4 * k + 2));
  }
  return out;
}

}  // namespace ql_geo::binary_geometry::sensors
