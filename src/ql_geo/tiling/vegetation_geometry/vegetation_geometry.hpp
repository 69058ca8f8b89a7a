// The seat point of a vegetation feature: the one point by which tiling places it. A point keeps
// its coordinates; a polygon or multipolygon is seated at the area centroid of one outer ring,
// in the plane of longitude and latitude. Geometries that cannot be seated are passed over
// silently or refused with a message that tells the user what to fix.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ql_base/json/value.hpp"

namespace ql_geo::tiling::vegetation_geometry {

// (longitude, latitude) in degrees.
using Seat = std::pair<double, double>;

class VegetationGeometryError {
 public:
  enum class Kind : std::uint8_t { NoPolygonVertices, NoMultiPolygonVertices, NoMultiPolygonRings, UnsupportedGeometry };

  static VegetationGeometryError no_polygon_vertices(std::string key) { return {Kind::NoPolygonVertices, std::move(key)}; }
  static VegetationGeometryError no_multipolygon_vertices(std::string key) {
    return {Kind::NoMultiPolygonVertices, std::move(key)};
  }
  static VegetationGeometryError no_multipolygon_rings(std::string key, std::uint64_t parts) {
    return {Kind::NoMultiPolygonRings, std::move(key), parts};
  }
  static VegetationGeometryError unsupported_geometry(std::string key, std::string description) {
    return {Kind::UnsupportedGeometry, std::move(key), 0, std::move(description)};
  }

  Kind kind() const noexcept { return kind_; }
  // The key appears in its quoted form.
  std::string message() const;

  friend bool operator==(const VegetationGeometryError&, const VegetationGeometryError&) = default;

 private:
  VegetationGeometryError(Kind kind, std::string key, std::uint64_t parts = 0, std::string description = {})
      : kind_(kind), key_(std::move(key)), parts_(parts), description_(std::move(description)) {}

  Kind kind_;
  std::string key_;
  std::uint64_t parts_;
  std::string description_;
};

// The area centroid of a ring given as the elements of a JSON array; elements that are not
// numeric [lon, lat] vertices are skipped. A closing vertex equal to the first is dropped; a ring
// whose doubled area is exactly 0 gives the mean of its vertices. Absent without any vertex.
std::optional<Seat> ring_centroid(std::span<const ql_base::json::Value> ring);

// A seat, no seat (nullopt: the feature is passed over) or a refusal naming `key`.
std::expected<std::optional<Seat>, VegetationGeometryError> feature_centroid(std::string_view key,
                                                                             const ql_base::json::Value& geometry);

}  // namespace ql_geo::tiling::vegetation_geometry
