// The ground-material layers of one tile: road centrelines buffered into asphalt and concrete
// polygons in one metre frame for a whole area, map areas (water, land cover, land use) clipped
// to the tile's box and classified, and soil and vegetation cut back wherever a street or water
// lies. The result is the five-layer document the ground cleaning reads.
//
// Single features never fail a call: unreadable geometry is skipped, left unclipped or left as
// read, and a polygon operation the library refuses keeps what was there. Only the arguments,
// a document's outer shape and a road property of the wrong type are errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/geos/geos.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geodata/geojson/geometry.hpp"

namespace ql_geodata::ground {

// [min_lon, min_lat, max_lon, max_lat] in degrees.
using Box = std::array<double, 4>;

class GroundError {
 public:
  enum class Kind : std::uint8_t { Origin, Bbox, NotFeatureCollection, RoadProperty };

  static GroundError origin(double lon, double lat) { return GroundError(Kind::Origin, {lon, lat, 0.0, 0.0}, {}, {}); }
  static GroundError bbox(const Box& box) { return GroundError(Kind::Bbox, box, {}, {}); }
  // `name`: "roads" or "overture".
  static GroundError not_feature_collection(std::string name) {
    return GroundError(Kind::NotFeatureCollection, {}, std::move(name), {});
  }
  static GroundError road_property(std::string id_text, std::string key) {
    return GroundError(Kind::RoadProperty, {}, std::move(id_text), std::move(key));
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  GroundError(Kind kind, Box numbers, std::string name, std::string key)
      : kind_(kind), numbers_(numbers), name_(std::move(name)), key_(std::move(key)) {}

  Kind kind_;
  Box numbers_;       // Origin: lon, lat; Bbox: the four numbers
  std::string name_;  // the document name, or the road's id text
  std::string key_;   // the road property
};

// The area's metre frame, fixed once per call from its origin in degrees.
struct Frame {
  double origin_lon = 0.0;
  double origin_lat = 0.0;
  double lambda0 = 0.0;  // radians
  double phi0 = 0.0;     // radians
  double c0 = 1.0;       // cos(phi0)

  static Frame at(double origin_lon, double origin_lat) noexcept;
};

// ---- Positions on the ground ----------------------------------------------------------------

// Whether a read position lies on the globe: longitude in [-180, 180] and latitude in [-90, 90].
// A finite but absurd position (1e308) is no place on the ground, and the polygon library can
// spend minutes and gigabytes on one before it fails; a geometry holding one counts as
// unreadable here, like a position that is not a number.
bool on_globe(const geojson::Coord& c) noexcept;
bool on_globe(std::span<const geojson::Polygon> polygons) noexcept;
bool on_globe(const geojson::Geometry& geometry) noexcept;

// ---- Roads ---------------------------------------------------------------------------------

// Metres from the centreline to each side for a `highway` text (exact bytes); 3.5 for any other
// and for a road without one.
double buffer_distance(std::optional<std::string_view> highway) noexcept;

// One road property as optional text: none when there are no properties, the key is missing or
// null; the text for a string; the road-property error otherwise.
std::expected<std::optional<std::string_view>, GroundError> text_property(const ql_base::json::Value* properties,
                                                                         std::string_view key,
                                                                         std::string_view id_text);

// The road features of one call buffered in `frame`: {"asphalt": collection, "concrete":
// collection}, roads in input order.
std::expected<ql_base::json::Object, GroundError> road_layers(std::span<const ql_base::json::Value> features,
                                                              const Frame& frame);

// ---- Area features -------------------------------------------------------------------------

namespace clip {
// The box's counter-clockwise ring as a closed list of (lon, lat) corners.
std::array<std::array<double, 2>, 5> window(const Box& box) noexcept;
// The feature clipped to the box: unchanged (copied), with a clipped "geometry", or none when it
// is dropped.
std::optional<ql_base::json::Value> clip_feature(const ql_base::json::Value& feature, const Box& box);
}  // namespace clip

namespace classify {
// Class texts: "water", "concrete", "soil", "vegetation", "asphalt"; none for no class.
std::optional<std::string_view> land_use_material(std::string_view text);
std::optional<std::string_view> land_cover_material(std::string_view text);
bool is_street(std::string_view text);
}  // namespace classify

// The ground class of one area feature, or none.
std::optional<std::string_view> overture_material(const ql_base::json::Value& feature);

namespace carve {
// Planar area of polygons in their own coordinates: per polygon |outer| − Σ|holes| by the
// shoelace sum in input order (rings of fewer than three positions count 0), taken positive,
// summed over the polygons.
double planar_area(std::span<const geojson::Polygon> polygons) noexcept;

// The union of the street buffers of one set of roads, made once for every tile that receives
// those roads (the rectangles of one chunk) and only when a tile first needs it. A tile that has
// no cutting polygons of its own (no water, no street area feature) cuts with exactly this union.
// Any thread may ask; the first one makes it, from what every asker has in common.
class StreetCut {
 public:
  // The union of `streets`, the street polygons of the shared roads alone in layer order (every
  // caller passes the same ones); the library's failure when it refused them.
  const ql_base::geos::Result& united(std::span<const ql_base::geos::Polygon> streets);

 private:
  std::once_flag once_;
  std::optional<ql_base::geos::Result> united_;
};

// Cuts streets and water out of the "vegetation" and "soil" layers of a layer document. When
// `shared` is given, the document's road features are those it was made for, and the first
// `area_concrete` features of the "concrete" layer are the tile's own area features (the roads'
// concrete features follow them). Nothing is built when the two layers hold no feature.
void carve_streets_and_water(ql_base::json::Value& document, StreetCut* shared = nullptr,
                             std::size_t area_concrete = 0);
}  // namespace carve

// ---- The layer document --------------------------------------------------------------------

// Two layer maps merged into the five-layer document (fixed order first, any other names after).
ql_base::json::Object merge_layers(ql_base::json::Object first, ql_base::json::Object second);

// Checks the origin and the box in the composition's order (origin first).
std::expected<void, GroundError> check_origin(double origin_lon, double origin_lat);
std::expected<void, GroundError> check_box(const Box& box);

// The features of a FeatureCollection-like document: none for a missing or null "features", the
// array otherwise; the not-a-feature-collection error (for `name`) for anything else.
std::expected<const ql_base::json::Array*, GroundError> collection_features(const ql_base::json::Value& document,
                                                                           std::string_view name);

// One tile's layer document from its road features and the area features chosen for it (read,
// not taken), after the arguments have been checked.
std::expected<ql_base::json::Value, GroundError> compose_layers(std::span<const ql_base::json::Value> roads,
                                                                std::span<const ql_base::json::Value* const> areas,
                                                                const Frame& frame, const Box& box);

// The same from road layers already built (road_layers of the tile's roads in the area frame);
// `shared`, when given, holds the street union of those roads for every tile that has them.
ql_base::json::Value compose_with_road_layers(ql_base::json::Object road_layers,
                                              std::span<const ql_base::json::Value* const> areas, const Box& box,
                                              carve::StreetCut* shared = nullptr);

// The whole one-tile composition over parsed documents.
std::expected<ql_base::json::Value, GroundError> compose(const ql_base::json::Value& roads_fc,
                                                         const ql_base::json::Value& overture_fc, double origin_lon,
                                                         double origin_lat, const Box& box);

// The composition from document texts to the written document; the message of the first failure.
std::expected<std::string, std::string> compose_text(std::string_view roads_fc, std::string_view overture_fc,
                                                     double origin_lon, double origin_lat, const Box& box);

// ---- Road normalisation ----------------------------------------------------------------------

// Raw road features reshaped for composition: one output feature per input element, in order,
// with the id "way/" + the `@id` property's text, the geometry copied (or {}), and exactly the
// properties surface, highway, name and lanes (null when absent). Written as compact JSON; the
// JSON reader's message, or the shape error, on failure.
std::expected<std::string, std::string> roads_normalize(std::string_view document);

// The same document in pieces to be joined in order (written on the pool, never joined here).
std::expected<std::vector<std::string>, std::string> roads_normalize_pieces(std::string_view document);

}  // namespace ql_geodata::ground
