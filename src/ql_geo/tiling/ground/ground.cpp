/*
 * Sorts the features of named layers into tiles. Each feature's bounding box in degrees is
 * projected into a local frame anchored at the polygon's south-west corner. That box is tested
 * against every tile's square, widened by half the gap between context and inference size. A grid
 * index narrows the tiles to candidates before an exact overlap test, and each hit appends a copy
 * of the feature, labelled with its layer name, to that layer's FeatureCollection in the tile's
 * entry. The result holds one entry per distinct tile id, in ascending id order.
 */
#include "ql_geo/tiling/ground/ground.hpp"

#include <algorithm>
#include <optional>

#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"

namespace ql_geo::tiling::ground {

namespace json = ql_base::json;

namespace {

// A tile's widened square in the local frame's metres.
struct Box {
  double lo_x, lo_y, hi_x, hi_y;
};

// Running bounds of the positions seen so far; they mean nothing while any is false.
struct Degrees {
  double lo_lon = 0, lo_lat = 0, hi_lon = 0, hi_lat = 0;
  bool any = false;

  // A position: an array whose first two elements are numbers (a height after them is ignored).
  bool add(const json::Value& p) {
    if (!p.is_array()) return false;
    const json::Array& a = p.as_array();
    if (a.size() < 2 || !a[0].is_number() || !a[1].is_number()) return false;
    const double lon = a[0].to_double(), lat = a[1].to_double();
    if (!any) {
      lo_lon = hi_lon = lon;
      lo_lat = hi_lat = lat;
      any = true;
    } else {
      lo_lon = std::min(lo_lon, lon);
      hi_lon = std::max(hi_lon, lon);
      lo_lat = std::min(lo_lat, lat);
      hi_lat = std::max(hi_lat, lat);
    }
    return true;
  }

  // Nested arrays of positions, `depth` levels above the positions; empty arrays are allowed.
  bool add_nested(const json::Value& v, int depth) {
    if (depth == 0) return add(v);
    if (!v.is_array()) return false;
    for (const json::Value& e : v.as_array())
      if (!add_nested(e, depth - 1)) return false;
    return true;
  }
};

// The bounding box in degrees of a feature's geometry, when the geometry is usable.
std::optional<Degrees> feature_degrees(const json::Value& feature) {
  if (!feature.is_object()) return std::nullopt;
  const json::Value* geometry = feature.find("geometry");
  if (!geometry || !geometry->is_object()) return std::nullopt;
  const json::Value* type = geometry->find("type");
  const json::Value* coords = geometry->find("coordinates");
  if (!type || !type->is_string() || !coords) return std::nullopt;
  const std::string& t = type->as_string();
  int depth;
  if (t == "Point") {
    depth = 0;
  } else if (t == "LineString" || t == "MultiPoint") {
    depth = 1;
  } else if (t == "Polygon" || t == "MultiLineString") {
    depth = 2;
  } else if (t == "MultiPolygon") {
    depth = 3;
  } else {
    return std::nullopt;
  }
  // Only the outermost array must be non-empty; inner empty arrays pass, and a geometry that
  // yields no position at all, such as a Polygon of [[]], is still refused below through any.
  if (depth > 0 && (!coords->is_array() || coords->as_array().empty())) return std::nullopt;
  Degrees d;
  if (!d.add_nested(*coords, depth) || !d.any) return std::nullopt;
  return d;
}

// A deep copy of the feature whose properties' "material" is the layer name.
json::Value labelled(const json::Value& feature, const std::string& name) {
  json::Value copy = feature;
  json::Object& members = copy.as_object();
  // Only the first member keyed properties is used; a missing or non-object one becomes an object
  // holding just the material.
  auto props = std::find_if(members.begin(), members.end(), [](const json::Member& m) { return m.key == "properties"; });
  if (props == members.end()) {
    members.push_back({"properties", json::Value(json::Object{{"material", json::Value(name)}})});
  } else if (!props->value.is_object()) {
    props->value = json::Value(json::Object{{"material", json::Value(name)}});
  } else {
    json::Object& p = props->value.as_object();
    auto material = std::find_if(p.begin(), p.end(), [](const json::Member& m) { return m.key == "material"; });
    if (material == p.end()) {
      p.push_back({"material", json::Value(name)});
    } else {
      material->value = json::Value(name);
    }
  }
  return copy;
}

bool hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Thirty-six characters with dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere;
// no digit position is checked beyond being hex.
bool is_registry_uuid(std::string_view key) noexcept {
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? key[i] != '-' : !hex(key[i])) return false;
  }
  return true;
}

// The layer keys of registry UUID shape, in layer order.
std::vector<std::string> validate_ground_material_keys(std::span<const json::Member> layers) {
  std::vector<std::string> out;
  for (const json::Member& m : layers)
    if (is_registry_uuid(m.key)) out.push_back(m.key);
  return out;
}

std::vector<TileLayers> assign_ground_materials_to_tiles(std::span<const json::Member> layers,
                                                         std::span<const tiles::TileEntry> tiles,
                                                         const json::Value& polygon,
                                                         const config::TilingConfig& config) {
  std::vector<TileLayers> out;
  // slot_of maps each tile's position in tiles to its entry in out; tiles sharing an id share one
  // entry, and the stable sort keeps out in ascending id order.
  std::vector<std::size_t> slot_of(tiles.size());
  {
    std::vector<std::size_t> order(tiles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tiles[a].tile_id < tiles[b].tile_id; });
    for (std::size_t i : order) {
      if (out.empty() || out.back().tile_id != tiles[i].tile_id) out.push_back({tiles[i].tile_id, {}});
      slot_of[i] = out.size() - 1;
    }
  }
  const auto sw = transforms::polygon_sw(polygon);
  // Without a south-west corner every tile keeps an empty layer list.
  if (!sw) return out;

  const auto frame = project::LocalFrame::at(sw->first, sw->second);
  // The widening per side, e.g. context 512 and inference 256 give 128.
  const double m = (config.context_size_m - config.inference_size_m) * 0.5;
  std::vector<Box> boxes;
  boxes.reserve(tiles.size());
  for (const tiles::TileEntry& t : tiles) {
    // Tile centres sit at (col + 0.5) × step; e.g. col 2, step 100, inference 200 give sx 150, so
    // the square spans 150 − m to 350 + m.
    const double sx = (static_cast<double>(t.col) + 0.5) * config.step_m - 0.5 * config.inference_size_m;
    const double sy = (static_cast<double>(t.row) + 0.5) * config.step_m - 0.5 * config.inference_size_m;
    boxes.push_back({sx - m, sy - m, (config.inference_size_m + sx) + m, (config.inference_size_m + sy) + m});
  }
  const auto index = tile_index::TileGridIndex::with_margin(tiles, config.inference_size_m, config.step_m, m);

  std::vector<std::size_t> candidates;
  for (const json::Member& layer : layers) {
    if (!layer.value.is_object()) continue;
    const json::Value* features = layer.value.find("features");
    if (!features || !features->is_array()) continue;
    for (const json::Value& feature : features->as_array()) {
      auto deg = feature_degrees(feature);
      if (!deg) continue;
      const auto [x1, y1] = frame.project(deg->lo_lon, deg->lo_lat);
      const auto [x2, y2] = frame.project(deg->hi_lon, deg->hi_lat);
      // The min and max are taken again so the box stays ordered whatever the projection does to
      // the two corners.
      const double lo_x = std::min(x1, x2), hi_x = std::max(x1, x2);
      const double lo_y = std::min(y1, y2), hi_y = std::max(y1, y2);
      index.candidates_into(lo_x, hi_x, lo_y, hi_y, candidates);
      for (std::size_t c : candidates) {
        const Box& b = boxes[c];
        // Candidates are rechecked exactly; the strict comparisons drop boxes that only touch
        // along an edge.
        if (!(b.hi_x > lo_x && hi_x > b.lo_x && b.hi_y > lo_y && hi_y > b.lo_y)) continue;
        json::Object& tile_layers = out[slot_of[c]].layers;
        // Layers are walked in document order and their names are unique, so this layer can
        // only be the tile's last one.
        if (tile_layers.empty() || tile_layers.back().key != layer.key)
          tile_layers.push_back({layer.key, json::Value(json::Object{{"type", json::Value(std::string("FeatureCollection"))},
                                                                     {"features", json::Value(json::Array{})}})});
        // Member 1 is features, the second member of the collection created just above.
        tile_layers.back().value.as_object()[1].value.as_array().push_back(labelled(feature, layer.key));
      }
    }
  }
  return out;
}

}  // namespace ql_geo::tiling::ground
