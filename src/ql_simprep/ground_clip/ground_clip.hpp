// The layer crop of the ground clean: one material layer (a GeoJSON FeatureCollection in
// degrees) cut to the crop square, every kept feature rebuilt in one shape:
//   {"id": "<position>", "type": "Feature", "properties": {<the layer's key union>}, "geometry": …}
// Geometry wholly inside the square passes unchanged; polygonal geometry crossing its edge is
// intersected with it (each operand filled even-odd); everything else is dropped.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ql_base/geos/geos.hpp"
#include "ql_base/json/value.hpp"

namespace ql_simprep::ground_clip {

using Polygon = ql_base::geos::Polygon;

// The crop square in degrees, in its raw order. The clean refuses arguments that would make it
// inverted or NaN, so west <= east and south <= north hold here.
struct Square {
  double west = 0.0;
  double south = 0.0;
  double east = 0.0;
  double north = 0.0;
};

// A feature that is not an object or has no "geometry" member: the message is
// "feature {} has no geometry" with the feature's position.
struct LayerError {
  std::string layer;
  std::string message;
};

// The rebuilt features kept from the layer, in input order; an empty list for a value that is
// not an object with a "features" array. Reads `layer` only.
std::expected<std::vector<ql_base::json::Value>, LayerError> crop_layer(std::string_view layer_name,
                                                                        const ql_base::json::Value& layer,
                                                                        const Square& square);

// `crop_layer` in pieces: the layer's property-key union is gathered once, then any run of its
// features can be cropped on its own (runs may be cropped concurrently). The runs of a layer,
// joined in order, are `crop_layer`'s result, and the first failing run fails as it does.
// Borrows `layer_name` and `layer`.
class LayerCrop {
 public:
  LayerCrop(std::string_view layer_name, const ql_base::json::Value& layer, const Square& square);
  // The same for a layer the caller gives up: a geometry kept whole is moved out of its feature
  // instead of copied (the layer is left to be dropped).
  static LayerCrop taking(std::string_view layer_name, ql_base::json::Value& layer, const Square& square) {
    LayerCrop crop(layer_name, layer, square);
    crop.take_ = true;
    return crop;
  }
  // The number of features (0 for a value that is not an object with a "features" array).
  std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
  // The rebuilt features kept from features [begin, end), in input order.
  std::expected<std::vector<ql_base::json::Value>, LayerError> crop(std::size_t begin, std::size_t end) const;

 private:
  std::string_view name_;
  const ql_base::json::Array* items_ = nullptr;
  bool take_ = false;  // `items_` belongs to a layer given up (see `taking`)
  Square square_;
  Polygon clip_;
  std::vector<std::string_view> keys_;  // the property-key union, in order of first appearance
  std::unordered_map<std::string_view, std::size_t> key_index_;
};

// Whether every position in a coordinates value lies in the square, bounds included. A value
// that is not an array, or an empty array, is inside; a position with one item or a second item
// that is not a number is outside.
bool geometry_within_bbox(const ql_base::json::Value& coordinates, const Square& square);

// A Polygon's rings (ring 0 the exterior, the others holes): each position needs two numbers
// first (a height after them is ignored); each non-empty ring is closed by appending its first
// point when the last differs. None when the value is not a non-empty array of such rings.
std::optional<Polygon> value_to_polygon(const ql_base::json::Value& rings);

// The exterior, then the holes, every point clamped into the square.
std::vector<std::vector<std::array<double, 2>>> polygon_rings(const Polygon& polygon, const Square& square);

}  // namespace ql_simprep::ground_clip
