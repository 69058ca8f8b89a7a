/*
 * Seats vegetation geometries and words their refusals. feature_centroid reads "coordinates" and
 * "type" and passes over geometries that carry nothing to place. It takes a Point's pair as it
 * stands and seats a Polygon or MultiPolygon through ring_centroid on one outer ring, with lon_lat
 * reading each vertex. A refusal records its kind, key and detail, and message builds the text
 * from them only when called.
 */
#include "ql_geo/tiling/vegetation_geometry/vegetation_geometry.hpp"

#include <vector>

#include "ql_base/debug_quote/quote.hpp"

namespace ql_geo::tiling::vegetation_geometry {

namespace json = ql_base::json;
using ql_base::debug_quote::quoted;

std::string VegetationGeometryError::message() const {
  const std::string key = quoted(key_);
  switch (kind_) {
    case Kind::NoPolygonVertices:
      return "Vegetation feature " + key +
             " has a Polygon outer ring with no numeric [lon, lat] vertices, so it cannot be placed on a tile. Fix "
             "the ring's coordinates or drop the feature.";
    case Kind::NoMultiPolygonVertices:
      return "Vegetation feature " + key +
             " is a MultiPolygon whose rings carry no numeric [lon, lat] vertices, so it cannot be placed on a tile. "
             "Fix the coordinates or drop the feature.";
    case Kind::NoMultiPolygonRings:
      // parts_ is the number of entries in "coordinates", whatever they hold.
      return "Vegetation feature " + key + " is a MultiPolygon whose parts carry no rings (" + std::to_string(parts_) +
             " empty part(s)), so it cannot be placed on a tile. Drop the feature, or supply at least one part with "
             "an outer ring.";
    case Kind::UnsupportedGeometry:
      return "Vegetation feature " + key + " has " + description_ +
             ", so it cannot be placed on a tile. Supported: Point (used as-is), Polygon and MultiPolygon (seated at "
             "the outer ring's centroid).";
  }
  return {};
}

namespace {

// The first two elements of an array, when both are numbers.
std::optional<Seat> lon_lat(const json::Array& a) {
  // Elements past the second, such as an altitude, are ignored.
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return std::nullopt;
  return Seat{a[0].to_double(), a[1].to_double()};
}

}  // namespace

std::optional<Seat> ring_centroid(std::span<const json::Value> ring) {
  std::vector<Seat> p;
  p.reserve(ring.size());
  for (const json::Value& v : ring) {
    if (!v.is_array()) continue;
    if (auto s = lon_lat(v.as_array())) p.push_back(*s);
  }
  if (p.empty()) return std::nullopt;
  // The closing vertex is dropped only when the ring has two or more vertices.
  if (p.size() >= 2 && p.front().first == p.back().first && p.front().second == p.back().second) p.pop_back();
  const std::size_t m = p.size();
  double s = 0.0, cx = 0.0, cy = 0.0;
  // Shoelace sums. For (0,0),(1,0),(1,1),(0,1), c runs 0, 1, 1, 0, so s = 2, cx = 3 and cy = 3,
  // giving the seat (0.5, 0.5).
  for (std::size_t i = 0; i < m; ++i) {
    const auto [xa, ya] = p[i];
    const auto [xb, yb] = p[(i + 1) % m];  // the closing edge last
    const double c = xa * yb - xb * ya;
    s = s + c;
    cx = cx + c * (xa + xb);
    cy = cy + c * (ya + yb);
  }
  // Winding flips the signs of s, cx and cy together, so a clockwise ring gets the same seat.
  if (s != 0.0) return Seat{cx / (3.0 * s), cy / (3.0 * s)};  // NaN is not exactly 0 either
  double sx = 0.0, sy = 0.0;
  for (const auto& [x, y] : p) {
    sx += x;
    sy += y;
  }
  // Collinear rings or rings with too few vertices: (0,0),(2,0) gives s = 0 and the mean (1, 0).
  return Seat{sx / static_cast<double>(m), sy / static_cast<double>(m)};
}

std::expected<std::optional<Seat>, VegetationGeometryError> feature_centroid(std::string_view key,
                                                                             const json::Value& geometry) {
  if (!geometry.is_object()) return std::nullopt;
  const json::Value* type_value = geometry.find("type");
  const std::string* type = type_value && type_value->is_string() ? &type_value->as_string() : nullptr;
  const json::Value* coordinates = geometry.find("coordinates");
  // Missing or empty coordinates are passed over before the type is read, so even an unsupported
  // type is then not refused.
  if (!coordinates || !coordinates->is_array() || coordinates->as_array().empty()) return std::nullopt;
  const json::Array& coords = coordinates->as_array();

  if (!type) {
    // Without a type, a bare numeric pair is taken as the seat; anything else is refused.
    if (auto s = lon_lat(coords)) return s;
    return std::unexpected(VegetationGeometryError::unsupported_geometry(
        std::string(key), "no 'type' field and coordinates that are not a [lon, lat] pair"));
  }
  if (*type == "Point") {
    // A one-element Point, or one without two leading numbers, is passed over.
    if (coords.size() == 1) return std::nullopt;
    return lon_lat(coords);
  }
  if (*type == "Polygon") {
    std::span<const json::Value> outer;
    // A non-array outer ring leaves the span empty, so it is refused like a ring without vertices.
    if (coords[0].is_array()) outer = coords[0].as_array();
    if (auto s = ring_centroid(outer)) return s;
    return std::unexpected(VegetationGeometryError::no_polygon_vertices(std::string(key)));
  }
  if (*type == "MultiPolygon") {
    bool tried = false;
    for (const json::Value& part : coords) {
      // The first part whose outer ring yields a vertex seats the feature. tried separates parts
      // with non-empty rings but no vertices from parts with no ring at all.
      if (!part.is_array() || part.as_array().empty()) continue;
      const json::Value& outer = part.as_array()[0];
      if (!outer.is_array() || outer.as_array().empty()) continue;
      tried = true;
      if (auto s = ring_centroid(outer.as_array())) return s;
    }
    if (tried) return std::unexpected(VegetationGeometryError::no_multipolygon_vertices(std::string(key)));
    return std::unexpected(VegetationGeometryError::no_multipolygon_rings(std::string(key), coords.size()));
  }
  // Any other type text is refused.
  return std::unexpected(VegetationGeometryError::unsupported_geometry(std::string(key), "geometry type " + quoted(*type)));
}

}  // namespace ql_geo::tiling::vegetation_geometry
