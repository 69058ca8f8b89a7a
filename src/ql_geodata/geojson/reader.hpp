// Reading GeoJSON geometries into planar geometry.
//
// Two styles, on purpose: the position and line readers answer a fixed message that the caller
// may report; the polygon and geometry readers answer none on any malformed input and keep no
// reason (a feature without usable geometry is the caller's decision).
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geodata/geojson/geometry.hpp"

namespace ql_geodata::geojson {

// The only texts these readers produce.
inline constexpr std::string_view POSITION_NOT_ARRAY = "position is not an array";
inline constexpr std::string_view POSITION_NOT_FINITE = "position has no finite lon/lat pair";
inline constexpr std::string_view LINE_NOT_ARRAY = "line coordinates are not an array";
inline constexpr std::string_view LINE_TOO_SHORT = "line has fewer than two positions";

// A position: elements 0 and 1 finite numbers (x, y); further elements (a height) are ignored.
std::expected<Coord, std::string_view> parse_coordinate(const ql_base::json::Value& position);

// Every position in order; the first bad position's message ends the collection.
std::expected<std::vector<Coord>, std::string_view> collect_positions(const ql_base::json::Array& positions);

// A LineString's `coordinates`: at least two positions, kept as given (no closing, no dedup).
std::expected<LineString, std::string_view> parse_line(const ql_base::json::Value& coordinates);

// A MultiLineString's `coordinates`: every line read as parse_line does; the first message wins.
std::expected<std::vector<LineString>, std::string_view> collect_lines(const ql_base::json::Array& lines);

// A Polygon's `coordinates` (array of rings): ring 0 the exterior, the rest holes; each ring
// closed by appending its first position when it is open. None on any malformed ring.
std::optional<Polygon> parse_polygon(const ql_base::json::Value& coordinates);

// A geometry object of type Polygon (one polygon) or MultiPolygon (each member); none when
// any member is malformed or the type is another.
std::optional<std::vector<Polygon>> parse_polygons(const ql_base::json::Value& geometry);

// Any geometry object (type names compared exactly); none on anything malformed, including a
// Feature passed in place of a geometry.
std::optional<Geometry> parse_geometry(const ql_base::json::Value& geometry);

}  // namespace ql_geodata::geojson
