// The ground clean, version 3: a ground-material document (layer name → GeoJSON
// FeatureCollection in degrees) made ready for one site's simulation. Every layer is cropped to
// a square about the site's centre, the layers are put in material precedence, a backdrop of
// the default material covers the whole square, and every vertex is stamped with its layer's
// height (layer i of the precedence order at i × z_step), optionally on a terrain surface.
// Overlapping materials are not cut away: precedence shows only in order and height.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_simprep/ground_clip/ground_clip.hpp"
#include "ql_simprep/ground_stamp/ground_stamp.hpp"

namespace ql_simprep::ground_clean {

inline constexpr double kDefaultZStep = 0.05;
inline constexpr std::string_view kDefaultLayer = "asphalt";
inline constexpr std::string_view kAcceptedNames = "asphalt, concrete, soil, vegetation, water";
// From this many input features on, the layers are cropped as parallel tasks.
inline constexpr std::size_t kParallelFeatures = 512;

struct GroundCleanError {
  enum class Kind {
    Layer,           // a feature without geometry: layer name, message
    LandCoverLayer,  // a layer (or default layer) named "building": name, accepted names
    Square,          // a latitude, longitude or distance that gives no sound crop square
    ZStep,           // a layer height step that is not finite (z_step)
  };
  Kind kind = Kind::Layer;
  std::string layer;
  std::string text;
  double latitude = 0.0, longitude = 0.0, distance = 0.0, z_step = 0.0;

  std::string message() const;
};

// The crop square [west, south, east, north] in degrees about (latitude, longitude), half its
// side `distance` metres on a sphere of 6371009 m; the latitude is clamped to ±89.9 first.
ground_clip::Square crop_square(double latitude, double longitude, double distance);

// {"type": "FeatureCollection", "features": features}.
ql_base::json::Value feature_collection(ql_base::json::Array features);

// The cleaned document, layers in precedence order. `default_layer` absent means "asphalt";
// `terrain` null means flat ground. The input is only read.
std::expected<ql_base::json::Value, GroundCleanError> clean_v3_on_terrain(
    double latitude, double longitude, double distance, double z_step, const ql_base::json::Object& layers,
    std::optional<std::string_view> default_layer, const ground_stamp::FramedTerrain* terrain);

// The same for layers the caller gives up: geometries kept whole are moved out of them rather
// than copied (what is left of `layers` is the caller's to drop).
std::expected<ql_base::json::Value, GroundCleanError> clean_v3_on_terrain(
    double latitude, double longitude, double distance, double z_step, ql_base::json::Object&& layers,
    std::optional<std::string_view> default_layer, const ground_stamp::FramedTerrain* terrain);

// Reads a ground-material document: one JSON object ("invalid type: …, expected a map" for any
// other value), members in document order.
std::expected<ql_base::json::Value, ql_base::json::Error> read_layers(std::string_view text);

}  // namespace ql_simprep::ground_clean
