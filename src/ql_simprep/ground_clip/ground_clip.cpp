/*
 * Cuts one layer's features to the crop square and rebuilds each kept feature. The LayerCrop
 * constructor gathers the property-key union once and turns the square into a clipping polygon.
 * crop then walks a run of features. Geometry whose every position is inside is copied, or moved
 * when the layer was given up. Other geometry goes through value_to_polygon, a geos intersection
 * and polygon_rings back into JSON. Each rebuilt feature carries every key of the union, with a
 * default Value where it lacks one, and its input position as id. crop_layer is one run over all
 * features.
 */
#include "ql_simprep/ground_clip/ground_clip.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace ql_simprep::ground_clip {
namespace json = ql_base::json;
using json::Value;

namespace {

// A position's first two items as numbers, or nothing.
std::optional<ql_base::geos::Point> point_of(const Value& position) {
  if (!position.is_array()) return std::nullopt;
  const json::Array& items = position.as_array();
  // A position with fewer than two items, or a non-number among its first two, fails the whole
  // ring. Items after the second are ignored.
  if (items.size() < 2 || !items[0].is_number() || !items[1].is_number()) return std::nullopt;
  return ql_base::geos::Point{items[0].to_double(), items[1].to_double()};
}

std::optional<ql_base::geos::Ring> ring_of(const Value& ring) {
  if (!ring.is_array()) return std::nullopt;
  const json::Array& positions = ring.as_array();
  ql_base::geos::Ring out;
  // The extra slot is for the closing point that may be appended below.
  out.reserve(positions.size() + 1);
  for (const Value& position : positions) {
    auto p = point_of(position);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  // Equality of doubles: a NaN never equals, so such a ring would be closed once more (parsed
  // documents hold no NaN; the rule only matters for values built in memory).
  if (!out.empty() && !(out.back().x == out.front().x && out.back().y == out.front().y)) out.push_back(out.front());
  return out;
}

// The square as the one clipping polygon: (maxx, miny), (maxx, maxy), (minx, maxy), (minx, miny).
Polygon square_polygon(const Square& s) {
  // min and max keep the polygon sound whichever way the edges are given. The ring repeats its
  // first corner to close.
  const double minx = std::min(s.west, s.east), maxx = std::max(s.west, s.east);
  const double miny = std::min(s.south, s.north), maxy = std::max(s.south, s.north);
  return Polygon{{{maxx, miny}, {maxx, maxy}, {minx, maxy}, {minx, miny}, {maxx, miny}}, {}};
}

// polygon_rings clamps each point into the square, so every emitted vertex lies within its bounds.
// Only x and y are written, so a height does not survive the cut.
Value rings_value(const Polygon& polygon, const Square& square) {
  json::Array rings;
  for (const auto& ring : polygon_rings(polygon, square)) {
    json::Array points;
    points.reserve(ring.size());
    for (const auto& [x, y] : ring) points.emplace_back(json::Array{Value(x), Value(y)});
    rings.emplace_back(std::move(points));
  }
  return Value(std::move(rings));
}

// The clipped geometry of a feature that is not wholly inside, or nothing when it is dropped.
std::optional<Value> clipped_geometry(const Value& geometry, const Value* coordinates, const Polygon& clip,
                                      const Square& square) {
  const Value* type = geometry.find("type");
  // A geometry with no string type or no coordinates is dropped.
  if (!type || !type->is_string() || !coordinates) return std::nullopt;
  std::vector<Polygon> subject;
  if (type->as_string() == "Polygon") {
    auto p = value_to_polygon(*coordinates);
    if (!p) return std::nullopt;
    subject.push_back(std::move(*p));
  } else if (type->as_string() == "MultiPolygon") {
    if (!coordinates->is_array()) return std::nullopt;
    subject.reserve(coordinates->as_array().size());
    // One unreadable member drops the whole MultiPolygon, not only that member.
    for (const Value& member : coordinates->as_array()) {
      auto p = value_to_polygon(member);
      if (!p) return std::nullopt;
      subject.push_back(std::move(*p));
    }
  } else {
    // Any other type, such as a point or line crossing the edge, is dropped rather than cut.
    return std::nullopt;
  }

  auto cut = ql_base::geos::intersection(subject, std::span<const Polygon>(&clip, 1));
  // The intersection takes the square as its single clip operand.
  if (!cut || cut->empty()) return std::nullopt;  // a library failure drops this feature only
  json::Object out;
  // The type follows the piece count, not the input type. For example, a U-shaped Polygon whose
  // two arms alone reach into the square comes back as a MultiPolygon of two.
  if (cut->size() == 1) {
    out.push_back({"type", Value(std::string("Polygon"))});
    out.push_back({"coordinates", rings_value(cut->front(), square)});
  } else {
    json::Array polygons;
    polygons.reserve(cut->size());
    for (const Polygon& p : *cut) polygons.push_back(rings_value(p, square));
    out.push_back({"type", Value(std::string("MultiPolygon"))});
    out.push_back({"coordinates", Value(std::move(polygons))});
  }
  return Value(std::move(out));
}

}  // namespace

// The test is recursive. An array whose first item is a number is a position tested against closed
// bounds, so a point exactly on the east edge is inside. Any other array is inside only if every
// item is.
bool geometry_within_bbox(const Value& v, const Square& s) {
  if (!v.is_array()) return true;
  const json::Array& items = v.as_array();
  if (items.empty()) return true;
  if (items[0].is_number()) {
    if (items.size() < 2 || !items[1].is_number()) return false;
    const double x = items[0].to_double(), y = items[1].to_double();
    return s.west <= x && x <= s.east && s.south <= y && y <= s.north;
  }
  for (const Value& item : items)
    if (!geometry_within_bbox(item, s)) return false;
  return true;
}

// An empty outer array fails. An empty ring inside it passes as an empty ring, because ring_of
// neither rejects nor closes it.
std::optional<Polygon> value_to_polygon(const Value& rings) {
  if (!rings.is_array() || rings.as_array().empty()) return std::nullopt;
  const json::Array& items = rings.as_array();
  Polygon out;
  auto exterior = ring_of(items[0]);
  if (!exterior) return std::nullopt;
  out.exterior = std::move(*exterior);
  // items.size() - 1 cannot wrap because the array was checked to be non-empty.
  out.holes.reserve(items.size() - 1);
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto hole = ring_of(items[i]);
    if (!hole) return std::nullopt;
    out.holes.push_back(std::move(*hole));
  }
  return out;
}

std::vector<std::vector<std::array<double, 2>>> polygon_rings(const Polygon& polygon, const Square& s) {
  std::vector<std::vector<std::array<double, 2>>> out;
  out.reserve(1 + polygon.holes.size());
  auto add = [&](const ql_base::geos::Ring& ring) {
    auto& points = out.emplace_back();
    points.reserve(ring.size());
    // std::clamp needs west <= east and south <= north, which the Square's rule supplies.
    for (const auto& p : ring) points.push_back({std::clamp(p.x, s.west, s.east), std::clamp(p.y, s.south, s.north)});
  };
  add(polygon.exterior);
  for (const auto& hole : polygon.holes) add(hole);
  return out;
}

// keys_ and key_index_ hold views into the layer's property members, so the layer must outlive
// this object and stay unchanged while it is used. try_emplace keeps a key's first index, so
// features with keys {a, b} and then {b, c} give the union a, b, c.
LayerCrop::LayerCrop(std::string_view layer_name, const Value& layer, const Square& square)
    : name_(layer_name), square_(square), clip_(square_polygon(square)) {
  const Value* features = layer.find("features");
  if (!features || !features->is_array()) return;
  items_ = &features->as_array();
  for (const Value& feature : *items_) {
    const Value* props = feature.find("properties");
    if (!props || !props->is_object()) continue;
    for (const json::Member& m : props->as_object())
      if (key_index_.try_emplace(m.key, keys_.size()).second) keys_.push_back(m.key);
  }
}

// Each call touches only features [begin, end) and its own locals, which is what lets disjoint
// runs go concurrently even when geometries are moved. end must not exceed size().
std::expected<std::vector<Value>, LayerError> LayerCrop::crop(std::size_t begin, std::size_t end) const {
  std::vector<Value> out;
  if (!items_) return out;
  const json::Array& items = *items_;
  // own maps each union index to this feature's value for that key. It is sized once and reset for
  // every feature.
  std::vector<const Value*> own(keys_.size());
  for (std::size_t p = begin; p < end; ++p) {
    const Value& feature = items[p];
    const Value* geometry = feature.find("geometry");
    // A missing geometry fails the whole run, naming this feature's position.
    if (!geometry)
      return std::unexpected(LayerError{std::string(name_), "feature " + std::to_string(p) + " has no geometry"});
    // A geometry that is present but not an object only drops the feature.
    if (!geometry->is_object()) continue;

    const Value* coordinates = geometry->find("coordinates");
    Value new_geometry;
    // Without coordinates the inside test is skipped and clipping drops the feature.
    if (coordinates && geometry_within_bbox(*coordinates, square_)) {
      // A layer given up was built from a mutable value (see `taking`): its geometry may leave.
      if (take_)
        new_geometry = std::move(const_cast<Value&>(*geometry));
      else
        new_geometry = *geometry;
    } else {
      auto clipped = clipped_geometry(*geometry, coordinates, clip_, square_);
      if (!clipped) continue;
      new_geometry = std::move(*clipped);
    }

    std::fill(own.begin(), own.end(), nullptr);
    const Value* props = feature.find("properties");
    if (props && props->is_object())
      for (const json::Member& m : props->as_object()) own[key_index_.find(m.key)->second] = &m.value;
    json::Object properties;
    properties.reserve(keys_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k)
      properties.push_back({std::string(keys_[k]), own[k] ? Value(*own[k]) : Value()});

    json::Object rebuilt;
    rebuilt.reserve(4);
    // The id is the input position, so ids stay unique across runs and skipped numbers mark
    // dropped features. For example, the fourth feature gets "3".
    rebuilt.push_back({"id", Value(std::to_string(p))});
    rebuilt.push_back({"type", Value(std::string("Feature"))});
    rebuilt.push_back({"properties", Value(std::move(properties))});
    rebuilt.push_back({"geometry", std::move(new_geometry)});
    out.emplace_back(std::move(rebuilt));
  }
  return out;
}

// This is a single run over every feature. The layer is borrowed only for this call.
std::expected<std::vector<Value>, LayerError> crop_layer(std::string_view layer_name, const Value& layer,
                                                         const Square& square) {
  const LayerCrop crop(layer_name, layer, square);
  return crop.crop(0, crop.size());
}

}  // namespace ql_simprep::ground_clip
