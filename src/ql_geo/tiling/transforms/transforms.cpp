#include "ql_geo/tiling/transforms/transforms.hpp"

#include <cmath>

namespace ql_geo::tiling::transforms {

using ql_base::json::Value;

std::optional<std::pair<double, double>> polygon_sw(const Value& geometry) {
  const Value* coordinates = geometry.find("coordinates");
  if (!coordinates || !coordinates->is_array() || coordinates->as_array().empty()) return std::nullopt;
  const Value& ring = coordinates->as_array()[0];
  if (!ring.is_array() || ring.as_array().empty()) return std::nullopt;
  double lon = INFINITY, lat = INFINITY;
  for (const Value& p : ring.as_array()) {
    if (!p.is_array() || p.as_array().size() < 2) return std::nullopt;
    const Value& x = p.as_array()[0];
    const Value& y = p.as_array()[1];
    if (!x.is_number() || !y.is_number()) return std::nullopt;
    lon = std::min(lon, x.to_double());
    lat = std::min(lat, y.to_double());
  }
  return std::pair{lon, lat};
}

}  // namespace ql_geo::tiling::transforms
