/*
 * Reads parsed JSON values into the planar geometry types: positions first, then lines, rings,
 * polygons and whole geometry objects, each reader built on the one below it. The position and
 * line readers return the message of the first failure; read_ring, the polygon readers and
 * parse_geometry drop that message and return nothing. parse_geometry dispatches on the exact type
 * string, recurses for collections and sends both polygon types through parse_polygons, so a lone
 * Polygon comes back as a MultiPolygon of one member.
 */
#include "ql_geodata/geojson/reader.hpp"

#include <cmath>

namespace ql_geodata::geojson {

using ql_base::json::Array;
using ql_base::json::Value;

std::expected<Coord, std::string_view> parse_coordinate(const Value& position) {
  if (!position.is_array()) return std::unexpected(POSITION_NOT_ARRAY);
  const Array& a = position.as_array();
  // Too few elements and non-number elements both give the finite-pair message; only elements 0
  // and 1 are examined.
  if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return std::unexpected(POSITION_NOT_FINITE);
  Coord c{a[0].to_double(), a[1].to_double()};
  // A converted value that is infinite or NaN is refused just like a non-number.
  if (!std::isfinite(c.x) || !std::isfinite(c.y)) return std::unexpected(POSITION_NOT_FINITE);
  return c;
}

std::expected<std::vector<Coord>, std::string_view> collect_positions(const Array& positions) {
  std::vector<Coord> out;
  out.reserve(positions.size());
  for (const Value& p : positions) {
    auto c = parse_coordinate(p);
    // The first bad position ends the read; later positions are not examined.
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
  }
  return out;
}

std::expected<LineString, std::string_view> parse_line(const Value& coordinates) {
  if (!coordinates.is_array()) return std::unexpected(LINE_NOT_ARRAY);
  auto coords = collect_positions(coordinates.as_array());
  if (!coords) return std::unexpected(coords.error());
  // Checked after every position has parsed, so a one-position line with a bad position reports
  // the position's message.
  if (coords->size() < 2) return std::unexpected(LINE_TOO_SHORT);
  return LineString{std::move(*coords)};
}

std::expected<std::vector<LineString>, std::string_view> collect_lines(const Array& lines) {
  std::vector<LineString> out;
  out.reserve(lines.size());
  for (const Value& l : lines) {
    auto line = parse_line(l);
    if (!line) return std::unexpected(line.error());
    out.push_back(std::move(*line));
  }
  return out;
}

namespace {

// No minimum length: an empty ring stays empty, and a ring of one position becomes two.
std::optional<LineString> read_ring(const Value& ring) {
  if (!ring.is_array()) return std::nullopt;
  auto coords = collect_positions(ring.as_array());
  if (!coords) return std::nullopt;
  // Exact comparison: a ring is open unless its last position repeats the first bit for bit
  // (as values: 0.0 and -0.0 count as equal).
  if (!coords->empty() && !(coords->back() == coords->front())) coords->push_back(coords->front());
  return LineString{std::move(*coords)};
}

// The pointer refers into geometry and is valid only as long as geometry is.
const std::string* type_of(const Value& geometry) {
  const Value* type = geometry.find("type");
  return type != nullptr && type->is_string() ? &type->as_string() : nullptr;
}

}  // namespace

std::optional<Polygon> parse_polygon(const Value& coordinates) {
  // A polygon needs at least its exterior ring, so the interiors reserve below cannot underflow.
  if (!coordinates.is_array() || coordinates.as_array().empty()) return std::nullopt;
  const Array& rings = coordinates.as_array();
  Polygon polygon;
  polygon.interiors.reserve(rings.size() - 1);
  for (std::size_t i = 0; i < rings.size(); ++i) {
    auto ring = read_ring(rings[i]);
    // One malformed ring, hole or exterior, fails the whole polygon.
    if (!ring) return std::nullopt;
    if (i == 0)
      polygon.exterior = std::move(*ring);
    else
      polygon.interiors.push_back(std::move(*ring));
  }
  return polygon;
}

std::optional<std::vector<Polygon>> parse_polygons(const Value& geometry) {
  if (!geometry.is_object()) return std::nullopt;
  const Value* coordinates = geometry.find("coordinates");
  const std::string* type = type_of(geometry);
  // Both members are required even before the type is checked.
  if (coordinates == nullptr || type == nullptr) return std::nullopt;

  if (*type == "Polygon") {
    auto polygon = parse_polygon(*coordinates);
    if (!polygon) return std::nullopt;
    std::vector<Polygon> out;
    out.push_back(std::move(*polygon));
    return out;
  }
  if (*type == "MultiPolygon") {
    if (!coordinates->is_array()) return std::nullopt;
    std::vector<Polygon> out;
    out.reserve(coordinates->as_array().size());
    // An empty MultiPolygon yields an empty list, not none; one bad member fails them all.
    for (const Value& member : coordinates->as_array()) {
      auto polygon = parse_polygon(member);
      if (!polygon) return std::nullopt;
      out.push_back(std::move(*polygon));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<Geometry> parse_geometry(const Value& geometry) {
  if (!geometry.is_object()) return std::nullopt;
  const std::string* type = type_of(geometry);
  if (type == nullptr) return std::nullopt;

  // Collections are handled before coordinates are looked up, since they have geometries instead.
  if (*type == "GeometryCollection") {
    const Value* members = geometry.find("geometries");
    if (members == nullptr || !members->is_array()) return std::nullopt;
    GeometryCollection collection;
    collection.geometries.reserve(members->as_array().size());
    for (const Value& member : members->as_array()) {
      auto g = parse_geometry(member);
      // One unreadable member fails the whole collection, nested collections included.
      if (!g) return std::nullopt;
      collection.geometries.push_back(std::move(*g));
    }
    return Geometry{std::move(collection)};
  }

  const Value* coordinates = geometry.find("coordinates");
  if (coordinates == nullptr) return std::nullopt;

  if (*type == "Point") {
    auto c = parse_coordinate(*coordinates);
    if (!c) return std::nullopt;
    return Geometry{Point{*c}};
  }
  if (*type == "LineString") {
    auto line = parse_line(*coordinates);
    if (!line) return std::nullopt;
    return Geometry{std::move(*line)};
  }
  // No minimum count: an empty MultiPoint is read as a MultiPoint with no points.
  if (*type == "MultiPoint") {
    if (!coordinates->is_array()) return std::nullopt;
    auto points = collect_positions(coordinates->as_array());
    if (!points) return std::nullopt;
    return Geometry{MultiPoint{std::move(*points)}};
  }
  if (*type == "MultiLineString") {
    if (!coordinates->is_array()) return std::nullopt;
    auto lines = collect_lines(coordinates->as_array());
    if (!lines) return std::nullopt;
    return Geometry{MultiLineString{std::move(*lines)}};
  }
  // parse_polygons reads the type and coordinates again from the object itself.
  if (*type == "Polygon" || *type == "MultiPolygon") {
    auto polygons = parse_polygons(geometry);
    if (!polygons) return std::nullopt;
    return Geometry{MultiPolygon{std::move(*polygons)}};
  }
  // Any other type, such as Feature or a name in other case, yields none.
  return std::nullopt;
}

}  // namespace ql_geodata::geojson
