// Planar geometry read from and written to GeoJSON: x is longitude, y latitude, both f64 degrees.
// Plain values; the polygon operations of the map-data code convert from these at their edge.
#pragma once

#include <variant>
#include <vector>

namespace ql_geodata::geojson {

struct Coord {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Coord&, const Coord&) = default;
};

struct LineString {
  std::vector<Coord> coords;
  friend bool operator==(const LineString&, const LineString&) = default;
};

// Rings are closed (last coordinate equals the first) once the reader has built the polygon.
struct Polygon {
  LineString exterior;
  std::vector<LineString> interiors;
  friend bool operator==(const Polygon&, const Polygon&) = default;
};

struct Point {
  Coord coord;
  friend bool operator==(const Point&, const Point&) = default;
};

struct MultiPoint {
  std::vector<Coord> points;
  friend bool operator==(const MultiPoint&, const MultiPoint&) = default;
};

struct MultiLineString {
  std::vector<LineString> lines;
  friend bool operator==(const MultiLineString&, const MultiLineString&) = default;
};

// A GeoJSON Polygon is read as a multi-polygon of one member.
struct MultiPolygon {
  std::vector<Polygon> polygons;
  friend bool operator==(const MultiPolygon&, const MultiPolygon&) = default;
};

struct Geometry;

struct GeometryCollection {
  std::vector<Geometry> geometries;
  friend bool operator==(const GeometryCollection&, const GeometryCollection&);
};

struct Geometry {
  std::variant<Point, LineString, MultiPoint, MultiLineString, MultiPolygon, GeometryCollection> value;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

inline bool operator==(const GeometryCollection& a, const GeometryCollection& b) {
  return a.geometries == b.geometries;
}

}  // namespace ql_geodata::geojson
