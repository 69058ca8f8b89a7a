/*
 * Builds one tile's ground-material document by merging buffered road layers with clipped,
 * classified map-area layers into a fixed five-layer FeatureCollection map. compose_text parses
 * the two texts, and compose checks origin, box and both documents' outer shape. compose_layers
 * then builds the road layers in the origin's metre frame, and compose_with_road_layers adds the
 * areas, merges and carves streets and water out of soil and vegetation. Each stage returns the
 * first GroundError it meets, and later stages are not run.
 */
#include "ql_geodata/ground/ground.hpp"

#include <cmath>
#include <utility>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/json/reader.hpp"
#include "ql_base/numtext/numtext.hpp"

namespace ql_geodata::ground {
namespace {

namespace json = ql_base::json;

// Output order of the merged layers; every one of these names appears in the result even when no
// input holds it.
constexpr std::string_view kLayerOrder[] = {"asphalt", "concrete", "water", "soil", "vegetation"};

json::Value empty_collection() {
  json::Object o;
  o.push_back({"type", json::Value(std::string("FeatureCollection"))});
  o.push_back({"features", json::Value(json::Array{})});
  return json::Value(std::move(o));
}

// The first "features" member decides: a collection whose features are not an array yields null,
// just like a non-object.
json::Array* features_of(json::Value& collection) {
  if (!collection.is_object()) return nullptr;
  for (json::Member& m : collection.as_object())
    if (m.key == "features") return m.value.is_array() ? &m.value.as_array() : nullptr;
  return nullptr;
}

}  // namespace

std::string GroundError::message() const {
  std::string out;
  switch (kind_) {
    case Kind::Origin:
      out = "ground-material origin must be a finite lon/lat pair, got (";
      // The origin is printed in plain decimal, while the box numbers below use the short float
      // form.
      ql_base::numtext::push_plain_decimal(out, numbers_[0]);
      out += ", ";
      ql_base::numtext::push_plain_decimal(out, numbers_[1]);
      out += ")";
      break;
    case Kind::Bbox:
      out = "ground-material bbox must be finite [min_lon, min_lat, max_lon, max_lat], got [";
      for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += ", ";
        ql_base::numtext::push_short_float(out, numbers_[i]);
      }
      out += "]";
      break;
    case Kind::NotFeatureCollection:
      out = name_ + " must be a FeatureCollection object with a `features` array";
      break;
    case Kind::RoadProperty:
      out = "road " + name_ + ": `" + key_ + "` must be a string or null";
      break;
  }
  return out;
}

// Layers of the same name are joined, and features of `first` come before those of `second`. For
// example, first {water:[a], soil:[b]} and second {asphalt:[c], water:[d]} give asphalt [c],
// concrete [], water [a, d], soil [b], vegetation [], then no extras.
json::Object merge_layers(json::Object first, json::Object second) {
  json::Object map;
  auto take = [&](json::Object& layers) {
    for (json::Member& m : layers) {
      json::Array features;
      // A layer value that is not a collection with a features array contributes an empty feature
      // list but still creates its name.
      if (json::Array* fs = features_of(m.value)) features = std::move(*fs);
      json::Member* entry = nullptr;
      for (json::Member& existing : map)
        if (existing.key == m.key) entry = &existing;
      if (entry) {
        // Entries in `map` are always built from empty_collection, so features_of cannot return
        // null here.
        json::Array& into = *features_of(entry->value);
        into.reserve(into.size() + features.size());
        for (json::Value& f : features) into.push_back(std::move(f));
      } else {
        json::Value c = empty_collection();
        *features_of(c) = std::move(features);
        map.push_back({std::move(m.key), std::move(c)});
      }
    }
  };
  take(first);
  take(second);
  json::Object out;
  out.reserve(map.size() + std::size(kLayerOrder));
  // Marks map entries already placed, so the leftover loop appends only names outside kLayerOrder,
  // in first-seen order.
  std::vector<bool> used(map.size(), false);
  for (std::string_view name : kLayerOrder) {
    json::Value value = empty_collection();
    for (std::size_t i = 0; i < map.size(); ++i)
      if (!used[i] && map[i].key == name) {
        value = std::move(map[i].value);
        used[i] = true;
        break;
      }
    out.push_back({std::string(name), std::move(value)});
  }
  for (std::size_t i = 0; i < map.size(); ++i)
    if (!used[i]) out.push_back(std::move(map[i]));
  return out;
}

std::expected<void, GroundError> check_origin(double origin_lon, double origin_lat) {
  if (!std::isfinite(origin_lon) || !std::isfinite(origin_lat))
    return std::unexpected(GroundError::origin(origin_lon, origin_lat));
  return {};
}

std::expected<void, GroundError> check_box(const Box& box) {
  for (double v : box)
    if (!std::isfinite(v)) return std::unexpected(GroundError::bbox(box));
  // Requires max_lat >= min_lat and min_lon <= max_lon. Equal bounds pass, so a box of zero width
  // is accepted.
  if (box[3] < box[1] || box[0] > box[2]) return std::unexpected(GroundError::bbox(box));
  return {};
}

std::expected<const json::Array*, GroundError> collection_features(const json::Value& document,
                                                                  std::string_view name) {
  if (!document.is_object()) return std::unexpected(GroundError::not_feature_collection(std::string(name)));
  const json::Value* features = document.find("features");
  // A missing or null "features" is success with no array; compose then treats that document as
  // having no features.
  if (!features || features->is_null()) return nullptr;
  if (!features->is_array()) return std::unexpected(GroundError::not_feature_collection(std::string(name)));
  return &features->as_array();
}

std::expected<json::Value, GroundError> compose_layers(std::span<const json::Value> roads,
                                                       std::span<const json::Value* const> areas, const Frame& frame,
                                                       const Box& box) {
  auto road_map = road_layers(roads, frame);
  if (!road_map) return std::unexpected(std::move(road_map.error()));
  return compose_with_road_layers(std::move(*road_map), areas, box);
}

json::Value compose_with_road_layers(json::Object road_map, std::span<const json::Value* const> areas,
                                     const Box& box, carve::StreetCut* shared) {
  // Area collections in the order the merge takes them: water, vegetation, soil, concrete.
  constexpr std::string_view kAreaOrder[] = {"water", "vegetation", "soil", "concrete"};
  json::Array collected[4];
  for (const json::Value* area : areas) {
    // Areas dropped by clipping, and classes outside these four (such as "asphalt"), are silently
    // skipped.
    auto clipped = clip::clip_feature(*area, box);
    if (!clipped) continue;
    auto cls = overture_material(*clipped);
    if (!cls) continue;
    for (std::size_t i = 0; i < 4; ++i)
      if (kAreaOrder[i] == *cls) {
        collected[i].push_back(std::move(*clipped));
        break;
      }
  }
  // Counted before the merge: because the area map is passed first, these concrete features lead
  // the merged concrete layer, which is what carve expects of `area_concrete`.
  const std::size_t area_concrete = collected[3].size();
  json::Object area_map;
  for (std::size_t i = 0; i < 4; ++i) {
    json::Value c = empty_collection();
    *features_of(c) = std::move(collected[i]);
    area_map.push_back({std::string(kAreaOrder[i]), std::move(c)});
  }
  json::Value document(merge_layers(std::move(area_map), std::move(road_map)));
  carve::carve_streets_and_water(document, shared, area_concrete);
  return document;
}

std::expected<json::Value, GroundError> compose(const json::Value& roads_fc, const json::Value& overture_fc,
                                                double origin_lon, double origin_lat, const Box& box) {
  // The origin is checked before the box, and roads before overture, so only the first failing
  // check is reported.
  if (auto ok = check_origin(origin_lon, origin_lat); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_box(box); !ok) return std::unexpected(std::move(ok.error()));
  auto roads = collection_features(roads_fc, "roads");
  if (!roads) return std::unexpected(std::move(roads.error()));
  auto areas = collection_features(overture_fc, "overture");
  if (!areas) return std::unexpected(std::move(areas.error()));

  std::span<const json::Value> road_span;
  if (*roads) road_span = **roads;
  std::vector<const json::Value*> area_list;
  if (*areas) {
    area_list.reserve((*areas)->size());
    // These pointers point into `overture_fc`, which the caller keeps alive for the whole call.
    for (const json::Value& f : **areas) area_list.push_back(&f);
  }
  return compose_layers(road_span, area_list, Frame::at(origin_lon, origin_lat), box);
}

std::expected<std::string, std::string> compose_text(std::string_view roads_fc, std::string_view overture_fc,
                                                     double origin_lon, double origin_lat, const Box& box) {
  auto roads = json::parse(roads_fc);
  // Roads are parsed first, so a broken overture text is reported only when the roads text parses.
  if (!roads) return std::unexpected(roads.error().message());
  auto overture = json::parse(overture_fc);
  if (!overture) return std::unexpected(overture.error().message());
  auto document = compose(*roads, *overture, origin_lon, origin_lat, box);
  if (!document) return std::unexpected(document.error().message());
  return json::to_plain(*document);
}

}  // namespace ql_geodata::ground
