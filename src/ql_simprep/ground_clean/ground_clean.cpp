/*
 * Crops the ground material layers to a square around a point and stamps each kept polygon with a
 * height set by its layer's precedence. It also puts a default-material backdrop square at height
 * 0 first in the default layer. clean_layers validates the centre, distance, square and z_step,
 * refuses a layer named building, adds an empty default layer when none is given and sorts the
 * layers by ground_precedence. It then crops and stamps either serially or in parallel runs, and
 * both paths join kept features in layer order, then feature order. The two clean_v3_on_terrain
 * overloads differ only in whether the layers may be taken while cropping.
 */
#include "ql_simprep/ground_clean/ground_clean.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "ql_base/json/pull.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_simprep/ground_backdrop/ground_backdrop.hpp"
#include "ql_simprep/ground_precedence/ground_precedence.hpp"

namespace ql_simprep::ground_clean {
namespace json = ql_base::json;
using json::Value;

namespace {

// The centre latitude is held within ±89.9, so the cosine that divides the longitude half-width
// stays above 0.
constexpr double kLatitudeLimit = 89.9;
// Radius in metres that turns the distance into degrees of latitude.
constexpr double kSquareRadius = 6371009.0;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;
// A default-layer feature covering at least 98% of the square's area is stamped at height 0, like
// the backdrop.
constexpr double kFullCover = 0.98;

// name and value point into the caller's layers or into kEmptyLayer, so they are valid only during
// one clean.
struct Entry {
  std::string_view name;
  const Value* value;
};

std::size_t feature_count(const json::Object& layers) {
  std::size_t n = 0;
  for (const json::Member& m : layers) {
    // A layer without a features array counts as 0.
    const Value* features = m.value.find("features");
    if (features && features->is_array()) n += features->as_array().size();
  }
  return n;
}

bool polygonal(const Value& feature) {
  const Value* geometry = feature.find("geometry");
  const Value* type = geometry ? geometry->find("type") : nullptr;
  return type && type->is_string() && (type->as_string() == "Polygon" || type->as_string() == "MultiPolygon");
}

// Returns a mutable pointer into the feature so that stamping writes heights in place. It returns
// nullptr when the feature or its geometry is not an object, or when the geometry has no
// coordinates.
Value* coordinates_of(Value& feature) {
  if (!feature.is_object()) return nullptr;
  for (json::Member& m : feature.as_object()) {
    if (m.key != "geometry") continue;
    if (!m.value.is_object()) return nullptr;
    for (json::Member& g : m.value.as_object())
      if (g.key == "coordinates") return &g.value;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

std::string GroundCleanError::message() const {
  switch (kind) {
    case Kind::Layer: return "layer " + layer + ": " + text;
    case Kind::LandCoverLayer:
      return "ground_materials layer `" + layer +
             "` is a land-cover class, not a ground material the simulation can resolve. Remove the layer: the "
             "model fills ground it cannot classify with the default material. Accepted names are: " +
             text + ".";
    case Kind::ZStep: {
      std::string out = "ground clean needs a finite z_step; got ";
      ql_base::numtext::push_plain_decimal(out, z_step);
      return out;
    }
    case Kind::Square: {
      // With valid inputs, a Square error means the square crossed a pole, so the square is
      // rebuilt to report its latitude range; otherwise the inputs themselves are reported.
      if (std::isfinite(latitude) && std::isfinite(longitude) && std::isfinite(distance) && distance > 0.0) {
        const ground_clip::Square s = crop_square(latitude, longitude, distance);
        std::string out = "ground clean square must lie between latitudes -90 and 90; latitude ";
        ql_base::numtext::push_short_float(out, latitude);
        out += " and distance ";
        ql_base::numtext::push_short_float(out, distance);
        out += " m give latitudes ";
        ql_base::numtext::push_short_float(out, s.south);
        out += " to ";
        ql_base::numtext::push_short_float(out, s.north);
        return out;
      }
      std::string out = "ground clean needs a finite latitude and longitude and a distance above 0 m; got latitude ";
      ql_base::numtext::push_plain_decimal(out, latitude);
      out += ", longitude ";
      ql_base::numtext::push_plain_decimal(out, longitude);
      out += ", distance ";
      ql_base::numtext::push_plain_decimal(out, distance);
      return out;
    }
  }
  return {};
}

ground_clip::Square crop_square(double latitude, double longitude, double distance) {
  // Comparisons rather than std::clamp: a NaN latitude stays NaN instead of being undefined.
  const double lat_c = latitude < -kLatitudeLimit ? -kLatitudeLimit : (latitude > kLatitudeLimit ? kLatitudeLimit : latitude);
  // Example: 1000 m gives d ≈ 0.008993 degrees; at latitude 60, cos is 0.5, so the square spans
  // ±0.017986 degrees of longitude.
  const double d = (distance / kSquareRadius) * kDegPerRad;
  const double c = std::cos(lat_c * kRadPerDeg);
  // A large distance can still put south below −90 or north above 90; clean_layers refuses such a
  // square.
  return ground_clip::Square{longitude - d / c, lat_c - d, d / c + longitude, d + lat_c};
}

// The members are written in the order type, then features.
Value feature_collection(json::Array features) {
  json::Object fc;
  fc.reserve(2);
  fc.push_back({"type", Value(std::string("FeatureCollection"))});
  fc.push_back({"features", Value(std::move(features))});
  return Value(std::move(fc));
}

namespace {

// The clean of `layers`; `taking`: the caller gave them up (see the overload for layers given up).
std::expected<Value, GroundCleanError> clean_layers(double latitude, double longitude, double distance, double z_step,
                                                    const json::Object& layers, bool taking,
                                                    std::optional<std::string_view> default_layer,
                                                    const ground_stamp::FramedTerrain* terrain) {
  // A non-finite centre or a distance that is not above 0 gives an empty, inverted or NaN square,
  // into which no clipped point could be clamped.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(distance) || !(distance > 0.0)) {
    // The order of the checks decides which error is reported: a bad centre or distance comes
    // before a bad square, and both come before a bad z_step.
    GroundCleanError e{GroundCleanError::Kind::Square, {}, {}, latitude, longitude, distance};
    return std::unexpected(std::move(e));
  }
  // A square past a pole (a distance of thousands of kilometres) has corners that are no
  // positions: its clipped features would come back at latitudes no map has.
  const ground_clip::Square square = crop_square(latitude, longitude, distance);
  if (!(square.south >= -90.0 && square.north <= 90.0 && std::isfinite(square.west) && std::isfinite(square.east))) {
    GroundCleanError e{GroundCleanError::Kind::Square, {}, {}, latitude, longitude, distance};
    return std::unexpected(std::move(e));
  }
  // Every height is a multiple of the step: one that is not finite would write null heights.
  if (!std::isfinite(z_step)) {
    GroundCleanError e{GroundCleanError::Kind::ZStep, {}, {}, latitude, longitude, distance, z_step};
    return std::unexpected(std::move(e));
  }
  // This is compared with feature_area at 98%. A zero or non-finite area turns the full-cover test
  // off.
  const double area = (square.north - square.south) * (square.east - square.west);
  const std::string_view default_name = default_layer.value_or(kDefaultLayer);

  // A building layer is refused wherever it sits, and so is building as the default name, before
  // any cropping.
  for (const json::Member& m : layers)
    if (m.key == "building")
      return std::unexpected(GroundCleanError{GroundCleanError::Kind::LandCoverLayer, m.key, std::string(kAcceptedNames)});
  if (default_name == "building")
    return std::unexpected(
        GroundCleanError{GroundCleanError::Kind::LandCoverLayer, std::string(default_name), std::string(kAcceptedNames)});

  Value backdrop = ground_backdrop::backdrop_feature(square);
  // The path is chosen from the total feature count of all given layers, before cropping.
  const bool parallel = feature_count(layers) >= kParallelFeatures;

  // Built once and shared by every call. It is used as the default layer when the caller gives
  // none, so the backdrop always has a layer.
  static const Value kEmptyLayer = feature_collection({});
  std::vector<Entry> work;
  work.reserve(layers.size() + 1);
  bool has_default = false;
  for (const json::Member& m : layers) {
    work.push_back({m.key, &m.value});
    has_default = has_default || m.key == default_name;
  }
  if (!has_default) work.push_back({default_name, &kEmptyLayer});
  // stable_sort keeps the given order among layers that ground_precedence leaves unordered, and
  // the sorted index sets each layer's height.
  std::stable_sort(work.begin(), work.end(),
                   [](const Entry& a, const Entry& b) { return ground_precedence::precedes(a.name, b.name); });

  // The height of a kept feature of layer i, stamped in place; false for one the layer drops.
  auto stamp_feature = [&](std::size_t i, Value& feature) {
    if (!polygonal(feature)) return false;
    // Example: with z_step 0.5, the third layer after sorting (i = 2) is stamped at 1.5.
    double base = static_cast<double>(i + 1) * z_step;  // one product: no drift of a running sum
    if (work[i].name == default_name && std::isfinite(area) && area > 0.0) {
      const Value* geometry = feature.find("geometry");
      // Only default-layer polygons are tested. At 98% cover or more, the feature sits at 0, level
      // with the backdrop.
      if (ground_backdrop::feature_area(*geometry) >= kFullCover * area) base = 0.0;
    }
    // A polygonal feature without reachable coordinates is still kept, unstamped.
    if (Value* c = coordinates_of(feature)) ground_stamp::stamp_in_place(base, *c, terrain);
    return true;
  };
  auto layer_error = [](ground_clip::LayerError e) {
    return GroundCleanError{GroundCleanError::Kind::Layer, std::move(e.layer), std::move(e.message)};
  };
  // One backdrop: a layer list naming the default twice is stamped in order, as it moves it once.
  const auto defaults = std::count_if(work.begin(), work.end(), [&](const Entry& e) { return e.name == default_name; });
  std::vector<json::Array> stamped(work.size());

  // The parallel path requires a single default entry, because it reserves slot 0 of each default
  // entry for the one backdrop.
  if (parallel && defaults <= 1) {
    // Layers are cropped and stamped in runs of features, every run of every layer in one loop:
    // a few large layers still use every thread. The runs are joined in order, and the first
    // failing run (in layer order, then feature order) is the serial crop's failure.
    constexpr std::size_t kRun = 256;
    std::vector<std::optional<ground_clip::LayerCrop>> crops(work.size());
    // Only the rvalue overload sets taking; its crops then take the caller's values instead of
    // reading them. kEmptyLayer is shared, so it is never taken.
    ql_base::parallel::for_each_index(work.size(), [&](std::size_t i) {
      // Layers given up are the caller's own mutable values (the empty default is not one of them).
      if (taking && work[i].value != &kEmptyLayer)
        crops[i].emplace(ground_clip::LayerCrop::taking(work[i].name, const_cast<Value&>(*work[i].value), square));
      else
        crops[i].emplace(work[i].name, *work[i].value, square);
    });
    struct Run {
      std::size_t layer, begin, end;
    };
    std::vector<Run> runs;
    // Example: a crop of size 600 gives runs [0, 256), [256, 512) and [512, 600); a crop of size 0
    // gives none.
    for (std::size_t i = 0; i < work.size(); ++i)
      for (std::size_t b = 0; b < crops[i]->size(); b += kRun)
        runs.push_back({i, b, std::min(crops[i]->size(), b + kRun)});
    auto done = ql_base::parallel::ordered_map(
        runs.size(), [&](std::size_t r) -> std::expected<std::vector<Value>, ground_clip::LayerError> {
          auto kept = crops[runs[r].layer]->crop(runs[r].begin, runs[r].end);
          // The error is returned unchanged so that ordered_map can report the first failing run.
          if (!kept) return kept;
          std::size_t n = 0;
          // Kept features move forward over dropped ones in place and keep their order; n counts
          // those kept.
          for (std::size_t k = 0; k < kept->size(); ++k) {
            if (!stamp_feature(runs[r].layer, (*kept)[k])) continue;
            if (n != k) (*kept)[n] = std::move((*kept)[k]);
            ++n;
          }
          kept->resize(n);
          return kept;
        });
    if (!done) return std::unexpected(layer_error(std::move(done.error())));
    // Each run's features moved to their place in their layer, the backdrop first in the default.
    std::vector<std::size_t> at(runs.size());
    std::vector<std::size_t> sizes(work.size());
    // The default layer's count starts at 1, which holds slot 0 for the backdrop.
    for (std::size_t i = 0; i < work.size(); ++i) sizes[i] = work[i].name == default_name ? 1 : 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // Each run starts where the earlier runs of its layer end. Example: default-layer runs
      // keeping 200 and 56 features start at 1 and 201, and the layer holds 257.
      at[r] = sizes[runs[r].layer];
      sizes[runs[r].layer] += (*done)[r].size();
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
      stamped[i].resize(sizes[i]);
      if (work[i].name != default_name) continue;
      // The backdrop is stamped at height 0, like a fully covering default feature.
      if (Value* c = coordinates_of(backdrop)) ground_stamp::stamp_in_place(0.0, *c, terrain);
      stamped[i][0] = std::move(backdrop);
    }
    // Each run writes to its own slice of its layer's array, so the runs can be moved in parallel.
    ql_base::parallel::for_each_index(runs.size(), [&](std::size_t r) {
      std::vector<Value> run = std::move((*done)[r]);
      std::move(run.begin(), run.end(), stamped[runs[r].layer].begin() + static_cast<std::ptrdiff_t>(at[r]));
    });
  } else {
    // Every layer is cropped before any is stamped, so a failing layer returns before any
    // stamping.
    std::vector<std::vector<Value>> cropped;
    cropped.reserve(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
      // crop_layer only reads the layer, so taking has no effect on this path.
      auto one = ground_clip::crop_layer(work[i].name, *work[i].value, square);
      if (!one) return std::unexpected(layer_error(std::move(one.error())));
      cropped.push_back(std::move(*one));
    }
    for (std::size_t i = 0; i < work.size(); ++i) {
      json::Array& features = stamped[i];
      const bool is_default = work[i].name == default_name;
      features.reserve(cropped[i].size() + (is_default ? 1 : 0));
      if (is_default) {
        if (Value* c = coordinates_of(backdrop)) ground_stamp::stamp_in_place(0.0, *c, terrain);
        features.push_back(std::move(backdrop));
      }
      for (Value& feature : cropped[i])
        if (stamp_feature(i, feature)) features.push_back(std::move(feature));
      // Each layer's cropped features are released as soon as they have been moved out.
      cropped[i] = {};
    }
  }

  json::Object out;
  out.reserve(work.size());
  // Members follow the sorted order, including an added empty default layer, which then holds only
  // the backdrop.
  for (std::size_t i = 0; i < work.size(); ++i)
    out.push_back({std::string(work[i].name), feature_collection(std::move(stamped[i]))});
  return Value(std::move(out));
}

}  // namespace

std::expected<Value, GroundCleanError> clean_v3_on_terrain(double latitude, double longitude, double distance,
                                                           double z_step, const json::Object& layers,
                                                           std::optional<std::string_view> default_layer,
                                                           const ground_stamp::FramedTerrain* terrain) {
  // The caller keeps the layers, so cropping only reads them.
  return clean_layers(latitude, longitude, distance, z_step, layers, false, default_layer, terrain);
}

std::expected<Value, GroundCleanError> clean_v3_on_terrain(double latitude, double longitude, double distance,
                                                           double z_step, json::Object&& layers,
                                                           std::optional<std::string_view> default_layer,
                                                           const ground_stamp::FramedTerrain* terrain) {
  // The rvalue layers reach clean_layers as a reference with taking set, so the parallel crop may
  // take their values.
  return clean_layers(latitude, longitude, distance, z_step, layers, true, default_layer, terrain);
}

std::expected<Value, json::Error> read_layers(std::string_view text) {
  json::PullReader r(text);
  // The pull reader refuses input whose top level is not an object, with its own error, before the
  // full parse.
  if (auto open = r.begin_object("a map"); !open) return std::unexpected(std::move(open.error()));
  return json::parse(text);
}

}  // namespace ql_simprep::ground_clean
