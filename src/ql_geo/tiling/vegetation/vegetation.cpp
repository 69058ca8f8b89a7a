/*
 * Places vegetation features on tiles and folds per-tile results back into one map.
 * assign_vegetation_indices does the work: it seats each feature, projects the seat into a frame
 * at the polygon's south-west corner and tests it against the context boxes the grid index offers.
 * The refs and copy variants only wrap it. feature_key and dedup_vegetation_features keep the
 * first feature met under each derived key.
 */
#include "ql_geo/tiling/vegetation/vegetation.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "ql_base/json/plain_writer.hpp"
#include "ql_base/numtext/numtext.hpp"
#include "ql_base/parallel/parallel.hpp"
#include "ql_geo/project/project.hpp"
#include "ql_geo/tiling/tile_index/tile_index.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"

namespace ql_geo::tiling::vegetation {

namespace json = ql_base::json;

namespace {

// A box in site metres; the containment test is strict, so a seat lying exactly on an edge falls
// outside.
struct Box {
  double lo_x, lo_y, hi_x, hi_y;
};

// A tile's context box in site metres, each edge in the fixed operation order.
Box context_box(const tiles::TileEntry& t, const config::TilingConfig& c, double margin) {
  // With col 2, step_m 100 and inference_size_m 200: sx = 2.5 * 100 - 100 = 150, so the square
  // spans 150..350, and a margin of 50 widens it to 100..400.
  const double sx = (static_cast<double>(t.col) + 0.5) * c.step_m - 0.5 * c.inference_size_m;
  const double sy = (static_cast<double>(t.row) + 0.5) * c.step_m - 0.5 * c.inference_size_m;
  return {sx - margin, sy - margin, (c.inference_size_m + sx) + margin, (c.inference_size_m + sy) + margin};
}

// Null, false, numeric zero and empty strings, arrays or objects are false, and every other value
// is true; this decides whether "osmid" is used or "@id" is tried instead.
bool truthy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.as_bool();
    case json::Kind::U64: return v.as_u64() != 0;
    case json::Kind::I64: return v.as_i64() != 0;
    case json::Kind::F64: return v.as_f64() != 0.0;  // NaN cannot be read from JSON
    case json::Kind::String: return !v.as_string().empty();
    case json::Kind::Array: return !v.as_array().empty();
    case json::Kind::Object: return !v.as_object().empty();
  }
  return false;
}

// Strings give their bare text and booleans give "True" or "False"; other kinds take
// json::to_plain, so a string id equal to that text gives the same key and deduplicates with it.
std::string key_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  return json::to_plain(v);
}

// Six decimals, halves away from zero, then the plain decimal text.
void push_rounded(std::string& out, double v) {
  // std::round takes halves away from zero: a scaled -2.5 becomes -3, not -2.
  ql_base::numtext::push_plain_decimal(out, std::round(v * 1000000.0) / 1000000.0);
}

}  // namespace

std::expected<std::vector<TileIndices>, VegetationGeometryError> assign_vegetation_indices(
    std::span<const FeatureView> features, std::span<const tiles::TileEntry> tiles, const json::Value& polygon,
    const config::TilingConfig& config) {
  // One slot per distinct tile id, ordered by bytes; every tile position points at its slot.
  std::vector<TileIndices> out;
  std::vector<std::size_t> slot_of(tiles.size());
  {
    std::vector<std::size_t> order(tiles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so equal ids keep their input order. For ids [b, a, b], order is [1, 0, 2], giving
    // slots a = 0 and b = 1 and slot_of = [1, 0, 1].
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tiles[a].tile_id < tiles[b].tile_id; });
    for (std::size_t i : order) {
      // Equal ids are adjacent once sorted, so checking only the last slot opens exactly one slot
      // per id.
      if (out.empty() || out.back().tile_id != tiles[i].tile_id) out.push_back({tiles[i].tile_id, {}});
      slot_of[i] = out.size() - 1;
    }
  }
  const auto sw = transforms::polygon_sw(polygon);
  // With no corner there is no frame: the empty slots are returned before any feature is read, so
  // no refusal can arise.
  if (!sw) return out;

  const auto frame = project::LocalFrame::at(sw->first, sw->second);
  const double margin = (config.context_size_m - config.inference_size_m) * 0.5;
  std::vector<Box> boxes;
  boxes.reserve(tiles.size());
  // boxes is indexed by tile position, the numbering the grid index returns and slot_of takes.
  for (const tiles::TileEntry& t : tiles) boxes.push_back(context_box(t, config, margin));
  // Built with the same margin, so its candidates cover the context boxes and not just the
  // inference squares.
  const auto index = tile_index::TileGridIndex::with_margin(tiles, config.inference_size_m, config.step_m, margin);

  // Seats and tile tests run by chunks of consecutive features on the pool; each chunk lists its
  // (feature, slot) pairs in feature order, and the lists are joined in chunk order, so the
  // result and the refusal (the first in map order) do not depend on the schedule.
  constexpr std::size_t kChunk = 4096;
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::size_t chunks = (features.size() + kChunk - 1) / kChunk;
  auto found = ql_base::parallel::ordered_map(chunks, [&](std::size_t chunk) -> std::expected<Pairs, VegetationGeometryError> {
    Pairs pairs;
    std::vector<std::size_t> candidates;
    const std::size_t end = std::min(features.size(), (chunk + 1) * kChunk);
    for (std::size_t f = chunk * kChunk; f < end; ++f) {
      vegetation_geometry::Seat at;
      if (features[f].point) {
        at = *features[f].point;
      } else {
        if (!features[f].geometry) continue;
        auto seat = vegetation_geometry::feature_centroid(features[f].key, *features[f].geometry);
        if (!seat) return std::unexpected(std::move(seat.error()));
        if (!*seat) continue;
        at = **seat;
      }
      const auto [lon, lat] = at;
      // A seat with a NaN or infinite coordinate lands on no tile.
      if (!std::isfinite(lon) || !std::isfinite(lat)) continue;
      const auto [x, y] = frame.project(lon, lat);
      index.candidates_into(x, x, y, y, candidates);
      for (std::size_t c : candidates) {
        const Box& b = boxes[c];
        // Pairs name the slot, so two positions of one id whose boxes both hold the seat give the
        // same pair twice.
        if (b.lo_x < x && x < b.hi_x && b.lo_y < y && y < b.hi_y) pairs.emplace_back(f, slot_of[c]);
      }
    }
    return pairs;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  for (const Pairs& pairs : *found) {
    for (const auto& [f, slot] : pairs) {
      // Features arrive in ascending order, so each slot's list stays ascending and a repeated f
      // can only be its last entry.
      std::vector<std::size_t>& list = out[slot].features;
      // Two positions of one tile id: the key keeps its first place.
      if (!list.empty() && list.back() == f) continue;
      list.push_back(f);
    }
  }
  return out;
}

std::expected<std::vector<TileRefs>, VegetationGeometryError> assign_vegetation_refs(
    std::span<const json::Member> vegetation, std::span<const tiles::TileEntry> tiles, const json::Value& polygon,
    const config::TilingConfig& config) {
  // Keys are borrowed from the members. geometry stays null for a non-object value or one without
  // "geometry", and no point is given, so every seat comes from feature_centroid.
  std::vector<FeatureView> views(vegetation.size());
  for (std::size_t i = 0; i < vegetation.size(); ++i) {
    views[i].key = vegetation[i].key;
    if (vegetation[i].value.is_object()) views[i].geometry = vegetation[i].value.find("geometry");
  }
  auto indices = assign_vegetation_indices(views, tiles, polygon, config);
  if (!indices) return std::unexpected(std::move(indices.error()));
  std::vector<TileRefs> out;
  out.reserve(indices->size());
  for (TileIndices& t : *indices) {
    TileRefs r{std::move(t.tile_id), {}};
    r.features.reserve(t.features.size());
    for (std::size_t f : t.features) r.features.push_back(&vegetation[f]);
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<std::vector<TileFeatures>, VegetationGeometryError> assign_vegetation_to_tiles(
    std::span<const json::Member> vegetation, std::span<const tiles::TileEntry> tiles, const json::Value& polygon,
    const config::TilingConfig& config) {
  auto refs = assign_vegetation_refs(vegetation, tiles, polygon, config);
  if (!refs) return std::unexpected(std::move(refs.error()));
  std::vector<TileFeatures> out;
  out.reserve(refs->size());
  for (TileRefs& t : *refs) {
    TileFeatures f{std::move(t.tile_id), {}};
    f.features.reserve(t.features.size());
    for (const json::Member* m : t.features) f.features.push_back(*m);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> feature_key(const json::Value& feature) {
  // A present, non-null "id" wins even when it is 0 or an empty string.
  if (const json::Value* id = feature.find("id"); id && !id->is_null()) return key_text(*id);
  if (const json::Value* props = feature.find("properties"); props && props->is_object()) {
    const json::Value* chosen = props->find("osmid");
    // A missing or falsy "osmid" hands over to "@id", which is taken whenever it is present and
    // non-null, even if it is falsy; with neither, the seat decides.
    if (!chosen || !truthy(*chosen)) chosen = props->find("@id");
    if (chosen && !chosen->is_null()) return key_text(*chosen);
  }
  const json::Value* geometry = feature.find("geometry");
  if (!geometry) return std::nullopt;
  // The placeholder key only names refusals, and a refused geometry gives no key here.
  auto seat = vegetation_geometry::feature_centroid("<unkeyed>", *geometry);
  if (!seat || !*seat) return std::nullopt;
  const auto [lon, lat] = **seat;
  if (!std::isfinite(lon) || !std::isfinite(lat)) return std::nullopt;
  std::string key;
  push_rounded(key, lon);
  key += ',';
  push_rounded(key, lat);
  return key;
}

// Tiles are read in array order and features in order within each, so the first copy met under a
// key is the one kept.
json::Object dedup_vegetation_features(const json::Array& tile_results) {
  json::Object out;
  std::unordered_set<std::string> seen;
  for (const json::Value& tile : tile_results) {
    if (!tile.is_object()) continue;
    const json::Value* features = tile.find("features");
    if (!features || !features->is_array()) continue;
    for (const json::Value& f : features->as_array()) {
      if (!f.is_object()) continue;
      auto key = feature_key(f);
      // insert reports false for a key already seen.
      if (!key || !seen.insert(*key).second) continue;
      out.push_back({std::move(*key), f});
    }
  }
  return out;
}

}  // namespace ql_geo::tiling::vegetation
