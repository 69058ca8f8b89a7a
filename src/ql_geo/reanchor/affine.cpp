#include "ql_geo/reanchor/affine.hpp"

#include <cmath>

namespace ql_geo::reanchor {
namespace {

bool valid_origin(double lon, double lat) { return std::isfinite(lon) && std::isfinite(lat) && std::fabs(lat) <= 90.0; }

}  // namespace

std::expected<void, ReanchorError> check_origins(double lon0, double lat0, double lon1, double lat1) {
  if (!valid_origin(lon0, lat0)) return std::unexpected(ReanchorError::invalid_origin(lon0, lat0));
  if (!valid_origin(lon1, lat1)) return std::unexpected(ReanchorError::invalid_origin(lon1, lat1));
  // A latitude of exactly ±90 passes the range check and is refused here, as polar.
  if (std::cos(lat0 * kDegree) <= kPolarCosine) return std::unexpected(ReanchorError::polar_origin(lat0));
  if (std::cos(lat1 * kDegree) <= kPolarCosine) return std::unexpected(ReanchorError::polar_origin(lat1));
  return {};
}

std::expected<Affine, ReanchorError> frame_affine(double lon0, double lat0, double lon1, double lat1) {
  if (auto ok = check_origins(lon0, lat0, lon1, lat1); !ok) return std::unexpected(ok.error());
  const double c0 = std::cos(lat0 * kDegree);
  const double c1 = std::cos(lat1 * kDegree);
  // Degrees are multiplied by k first, then the products subtracted.
  const double east = lon0 * kDegree - lon1 * kDegree;
  const double north = lat0 * kDegree - lat1 * kDegree;
  Affine a;
  a.scale = c1 / c0;
  a.dx = (east * kEarthRadius) * c1;
  a.dy = north * kEarthRadius;
  return a;
}

}  // namespace ql_geo::reanchor
