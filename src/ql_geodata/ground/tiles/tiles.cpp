#include "ql_geodata/ground/tiles/tiles.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/tiling/ground_merge/ground_merge.hpp"

namespace ql_geodata::ground::tiles {
namespace {

namespace json = ql_base::json;
using ql_geodata::tiles::Rect;
using ql_geodata::tiles::Tile;

std::string_view key_of(const Tile& t) { return t.chunk ? std::string_view(*t.chunk) : std::string_view(t.id); }

// The area features and their envelopes, read once for every rectangle.
struct Areas {
  std::vector<const json::Value*> features;
  std::vector<Rect> envelopes;
};

std::expected<Areas, ComposeTilesError> read_areas(const json::Value& overture) {
  auto features = collection_features(overture, "overture");
  if (!features) return std::unexpected(ComposeTilesError::overture(features.error()));
  Areas areas;
  if (!*features) return areas;
  areas.features.reserve((*features)->size());
  areas.envelopes.reserve((*features)->size());
  for (const json::Value& f : **features) {
    // A feature without an envelope meets no rectangle.
    auto env = ql_geodata::tiles::feature_envelope(f);
    if (!env) continue;
    areas.features.push_back(&f);
    areas.envelopes.push_back(*env);
  }
  return areas;
}

bool has_feature(const json::Value& document) {
  for (const json::Member& m : document.as_object()) {
    const json::Value* fs = m.value.find("features");
    if (fs && fs->is_array() && !fs->as_array().empty()) return true;
  }
  return false;
}

// Composes every rectangle, handing each document (or none) to `sink` in list order.
//
// Rectangles are composed on the pool in batches of a few per pool thread, so that only one
// batch's documents are held at a time; each batch is handed to `sink` in list order once it is
// done. Every rectangle of a key receives the same roads in the same frame, so their road layers
// are built once per key (on the pool, before the batch that first needs them) and kept only
// until the key's last rectangle has taken them. A key's road layers fail only for its first
// rectangle, and keys are built in order of first appearance, so the failure reported is the
// one of the first failing rectangle in list order, as when composing one after another.
template <class Sink>
std::expected<void, ComposeTilesError> compose_each(const json::Value& roads_by_tile, const json::Value& overture,
                                                    std::span<const Tile> rectangles, double origin_lon,
                                                    double origin_lat, Sink&& sink) {
  auto roads = roads_map(roads_by_tile, rectangles);
  if (!roads) return std::unexpected(std::move(roads.error()));
  auto areas = read_areas(overture);
  if (!areas) return std::unexpected(std::move(areas.error()));
  if (rectangles.empty()) return {};
  if (auto ok = check_origin(origin_lon, origin_lat); !ok)
    return std::unexpected(ComposeTilesError::rectangle(rectangles.front().id, ok.error()));
  const Frame frame = Frame::at(origin_lon, origin_lat);
  const json::Value no_roads{json::Object{}};

  std::unordered_map<std::string_view, std::size_t> last_use;
  last_use.reserve(rectangles.size());
  for (std::size_t i = 0; i < rectangles.size(); ++i) last_use[key_of(rectangles[i])] = i;
  std::unordered_map<std::string_view, json::Object> built;
  // The street union of each key's roads alone, shared by the key's rectangles that cut with
  // nothing of their own (made by the first of them that has something to cut) and dropped with
  // the key's road layers. A rectangle with water or a street area unites its own set.
  std::unordered_map<std::string_view, std::unique_ptr<carve::StreetCut>> cuts;

  const std::size_t batch = 4 * std::max<std::size_t>(1, ql_base::parallel::concurrency());
  std::vector<std::optional<json::Value>> documents(std::min(batch, rectangles.size()));
  std::vector<json::Object*> layers_of(documents.size());
  std::vector<carve::StreetCut*> cut_of(documents.size());
  std::vector<bool> takes(documents.size());
  std::vector<std::pair<std::string_view, std::size_t>> fresh;  // key, its first rectangle
  std::vector<std::optional<std::expected<json::Object, GroundError>>> made;
  std::unordered_map<std::string_view, std::size_t> in_batch;

  for (std::size_t start = 0; start < rectangles.size(); start += batch) {
    const std::size_t end = std::min(rectangles.size(), start + batch);
    fresh.clear();
    in_batch.clear();
    for (std::size_t i = start; i < end; ++i) {
      const std::string_view key = key_of(rectangles[i]);
      if (in_batch[key]++ == 0 && !built.contains(key)) fresh.emplace_back(key, i);
    }
    made.assign(fresh.size(), std::nullopt);
    ql_base::parallel::for_each_index(fresh.size(), [&](std::size_t k) {
      auto found = roads->find(fresh[k].first);
      const json::Value& doc = found == roads->end() ? no_roads : *found->second;
      auto road_features = collection_features(doc, "roads");
      if (!road_features) {
        made[k].emplace(std::unexpected(std::move(road_features.error())));
        return;
      }
      std::span<const json::Value> road_span;
      if (*road_features) road_span = **road_features;
      made[k].emplace(road_layers(road_span, frame));
    });
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      if (!*made[k])
        return std::unexpected(ComposeTilesError::rectangle(rectangles[fresh[k].second].id, made[k]->error()));
      built.emplace(fresh[k].first, std::move(**made[k]));
      cuts.emplace(fresh[k].first, std::make_unique<carve::StreetCut>());
    }
    made.clear();

    // A key's last rectangle takes its layers when no other rectangle of the batch reads them.
    for (std::size_t i = start; i < end; ++i) {
      const std::string_view key = key_of(rectangles[i]);
      layers_of[i - start] = &built.find(key)->second;
      cut_of[i - start] = cuts.find(key)->second.get();
      takes[i - start] = last_use[key] == i && in_batch[key] == 1;
    }
    ql_base::parallel::for_each_index(end - start, [&](std::size_t j) {
      const Rect& b = rectangles[start + j].bbox;
      std::vector<const json::Value*> selected;
      for (std::size_t i = 0; i < areas->features.size(); ++i) {
        const Rect& e = areas->envelopes[i];
        if (e[2] >= b[0] && e[3] >= b[1] && e[0] <= b[2] && e[1] <= b[3]) selected.push_back(areas->features[i]);
      }
      json::Object road_map = takes[j] ? std::move(*layers_of[j]) : *layers_of[j];
      json::Value document =
          compose_with_road_layers(std::move(road_map), selected, Box{b[0], b[1], b[2], b[3]}, cut_of[j]);
      if (has_feature(document)) documents[j].emplace(std::move(document));
    });
    for (std::size_t i = start; i < end; ++i) {
      const std::string_view key = key_of(rectangles[i]);
      if (last_use[key] == i) {
        built.erase(key);
        cuts.erase(key);
      }
    }
    for (std::size_t j = 0; j < end - start; ++j) {
      sink(std::move(documents[j]));
      documents[j].reset();
    }
  }
  return {};
}

}  // namespace

std::string ComposeTilesError::message() const {
  switch (kind_) {
    case Kind::TileList: return inner_;
    case Kind::RoadMapNotObject: return "`roads_by_tile` must be a JSON object of {key: FeatureCollection}";
    case Kind::StrayKey:
      return "roads_by_tile names " + name_ + ", which is not a rectangle id in `tiles` nor a chunk any rectangle names";
    case Kind::Overture: return "overture_fc: " + inner_;
    case Kind::Rectangle: return "tile " + name_ + ": " + inner_;
  }
  return inner_;
}

std::expected<RoadsMap, ComposeTilesError> roads_map(const json::Value& roads_by_tile,
                                                     std::span<const Tile> rectangles) {
  if (!roads_by_tile.is_object()) return std::unexpected(ComposeTilesError::road_map_not_object());
  std::unordered_set<std::string_view> keys;
  keys.reserve(rectangles.size());
  for (const Tile& t : rectangles) keys.insert(key_of(t));
  RoadsMap map;
  map.reserve(roads_by_tile.as_object().size());
  for (const json::Member& m : roads_by_tile.as_object()) {
    if (!keys.contains(m.key)) return std::unexpected(ComposeTilesError::stray_key(m.key));
    map.emplace(m.key, &m.value);
  }
  return map;
}

std::expected<json::Value, ComposeTilesError> compose_tiles_json(const json::Value& roads_by_tile,
                                                                 const json::Value& overture, const json::Value& tiles,
                                                                 double origin_lon, double origin_lat) {
  auto rectangles = ql_geodata::tiles::parse_tiles(tiles, "ground_materials_compose_tiles");
  if (!rectangles) return std::unexpected(ComposeTilesError::tile_list(std::move(rectangles.error())));
  json::Array out;
  out.reserve(rectangles->size());
  auto done = compose_each(roads_by_tile, overture, *rectangles, origin_lon, origin_lat,
                           [&](std::optional<json::Value> doc) {
                             if (doc)
                               out.push_back(std::move(*doc));
                             else
                               out.emplace_back(nullptr);
                           });
  if (!done) return std::unexpected(std::move(done.error()));
  return json::Value(std::move(out));
}

std::expected<json::Object, ComposeTilesError> compose_and_merge(const json::Value& roads_by_tile,
                                                                 const json::Value& overture,
                                                                 std::span<const Tile> rectangles, double origin_lon,
                                                                 double origin_lat) {
  ql_geo::tiling::ground_merge::TileLayerMerger merger;
  auto done = compose_each(roads_by_tile, overture, rectangles, origin_lon, origin_lat,
                           [&](std::optional<json::Value> doc) {
                             if (doc) merger.push_owned(std::move(*doc));
                           });
  if (!done) return std::unexpected(std::move(done.error()));
  if (merger.empty()) return json::Object{};
  return std::move(merger).finish();
}

}  // namespace ql_geodata::ground::tiles
