// The city-overlay registry: which cities publish their own data for an area. Stage 1 tests the
// area's box against each city's registry box; stage 2 tests it against the city's outline; a
// point test decides a single position strictly inside an outline.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/geos/geos.hpp"
#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"

namespace ql_geodata::overlay {

struct OverlayLayers {
  std::optional<std::string> buildings;
  std::optional<std::string> ground;
  std::optional<std::string> trees_overlay;
};

struct City {
  std::string id;
  std::optional<std::string> source_key;
  std::array<double, 4> bbox{};  // min lon, min lat, max lon, max lat, as given (not ordered)
  std::string polygon_url;
  OverlayLayers layers;
};

// The registry document: only its cities are read.
struct SourcesRegistry {
  std::vector<City> cities;
};

class OverlayError {
 public:
  enum class Kind : std::uint8_t { CitiesNotArray, RegistryMalformed, NoPolygon, OutlineMalformed, ReversedBox };

  static OverlayError cities_not_array() { return OverlayError(Kind::CitiesNotArray, {}); }
  static OverlayError registry_malformed(std::string what) { return OverlayError(Kind::RegistryMalformed, std::move(what)); }
  static OverlayError no_polygon() { return OverlayError(Kind::NoPolygon, {}); }
  static OverlayError outline_malformed(std::string what) { return OverlayError(Kind::OutlineMalformed, std::move(what)); }
  static OverlayError reversed_box() { return OverlayError(Kind::ReversedBox, {}); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  OverlayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A JSON fault of the text, or an error of the registry or outline.
struct Failure {
  std::string message;
};

// One city record (object or five-value array), none when it is not a valid record.
std::optional<City> read_city(const ql_base::json::Value& record);

// The registry's cities; records that are not valid are left out.
std::expected<SourcesRegistry, OverlayError> read_registry(const ql_base::json::Value& document);

// The candidate cities of an AOI box as a compact JSON array, registry order.
std::expected<std::string, std::string> bbox_candidates(std::string_view sources_json, double west, double south,
                                                        double east, double north);

using Polygon = ql_base::geos::Polygon;

// A Polygon's coordinates: a non-empty array of rings of positions of at least two numbers;
// rings closed. None on anything else.
std::optional<Polygon> value_to_polygon(const ql_base::json::Value& coordinates);
// The polygons of one geometry added to `out`; other geometry types add nothing.
std::expected<void, OverlayError> push_geometry(const ql_base::json::Value& geometry, std::vector<Polygon>& out);
// The polygons of a geometry, Feature or FeatureCollection; at least one.
std::expected<std::vector<Polygon>, OverlayError> collect_polygons(const ql_base::json::Value& outline);

std::expected<bool, std::string> aoi_intersects_polygon(std::string_view polygon_geojson, double west, double south,
                                                        double east, double north);
std::expected<bool, std::string> point_in_polygon(std::string_view polygon_geojson, double lon, double lat);

// Strictly inside the exterior ring and strictly outside every hole; never on any ring.
bool point_strictly_inside(const Polygon& polygon, double x, double y) noexcept;

}  // namespace ql_geodata::overlay
