// Local metre frames: an equirectangular projection about an origin, x east and y north. A
// site's frame has its origin at the area's south-west corner, each tile's frame at the tile's
// own south-west corner. Every projection of the system goes through these formulas, evaluated
// in the order written, so one point projects to the same bits wherever it is projected.
#pragma once

#include <cmath>
#include <utility>

namespace ql_geo::project {

inline constexpr double kEarthRadius = 6371000.0;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

struct LocalFrame {
  double lon0;
  double lat0;
  double lon0_rad;
  double lat0_rad;
  double cos_lat0;  // the frame's east-west scale, fixed at the origin latitude

  // Nothing is checked: a non-finite origin gives non-finite fields.
  static LocalFrame at(double lon0, double lat0) noexcept {
    const double lon0_rad = lon0 * kDegToRad;
    const double lat0_rad = lat0 * kDegToRad;
    return {lon0, lat0, lon0_rad, lat0_rad, std::cos(lat0_rad)};
  }

  // (lon, lat) in degrees -> (x, y) in metres.
  std::pair<double, double> project(double lon, double lat) const noexcept {
    const double x = ((lon * kDegToRad - lon0_rad) * kEarthRadius) * cos_lat0;
    const double y = (lat * kDegToRad - lat0_rad) * kEarthRadius;
    return {x, y};
  }

  // (x, y) in metres -> (lon, lat) in degrees.
  std::pair<double, double> unproject(double x, double y) const noexcept {
    const double lon = (lon0_rad + x / (cos_lat0 * kEarthRadius)) * kRadToDeg;
    const double lat = (lat0_rad + y / kEarthRadius) * kRadToDeg;
    return {lon, lat};
  }
};

}  // namespace ql_geo::project
