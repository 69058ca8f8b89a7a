/*
 * Builds JSON values from polygons: ring_value turns a ring into an array of [x, y] pairs,
 * polygon_rings lists the exterior and then each hole, and geometry_value wraps the rings in a
 * Polygon object for exactly one polygon or in a MultiPolygon object otherwise. The type member
 * always comes before coordinates.
 */
#include "ql_geodata/geojson/writer.hpp"

#include <string>

namespace ql_geodata::geojson {

using ql_base::json::Array;
using ql_base::json::Member;
using ql_base::json::Object;
using ql_base::json::Value;

namespace {

Value ring_value(const LineString& ring) {
  Array positions;
  positions.reserve(ring.coords.size());
  // Only x and y are written, each as a two-element array.
  for (const Coord& c : ring.coords) positions.emplace_back(Array{Value(c.x), Value(c.y)});
  return Value(std::move(positions));
}

}  // namespace

Value polygon_rings(const Polygon& polygon) {
  Array rings;
  rings.reserve(1 + polygon.interiors.size());
  rings.push_back(ring_value(polygon.exterior));
  for (const LineString& hole : polygon.interiors) rings.push_back(ring_value(hole));
  return Value(std::move(rings));
}

Value geometry_value(std::span<const Polygon> polygons) {
  Object out;
  out.reserve(2);
  // Zero polygons take the MultiPolygon branch and give empty coordinates.
  if (polygons.size() == 1) {
    out.push_back(Member{"type", Value(std::string("Polygon"))});
    out.push_back(Member{"coordinates", polygon_rings(polygons[0])});
  } else {
    Array members;
    members.reserve(polygons.size());
    for (const Polygon& p : polygons) members.push_back(polygon_rings(p));
    out.push_back(Member{"type", Value(std::string("MultiPolygon"))});
    out.push_back(Member{"coordinates", Value(std::move(members))});
  }
  return Value(std::move(out));
}

}  // namespace ql_geodata::geojson
