// Vegetation to tiles: each feature is reduced to its seat point, projected into the site frame
// (about the area polygon's south-west corner) and given, whole and unchanged, to every tile whose
// context box strictly contains the seat. The per-tile results of a host are merged back by
// dedup_vegetation_features, which keeps one copy of each feature under a key derived from it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"
#include "ql_geo/tiling/vegetation_geometry/vegetation_geometry.hpp"

namespace ql_geo::tiling::vegetation {

using vegetation_geometry::VegetationGeometryError;

// One tile's features as references into the caller's vegetation map, in map order.
struct TileRefs {
  std::string tile_id;
  std::vector<const ql_base::json::Member*> features;
};

// One feature as the assignment reads it: its key (for messages) and its geometry, or null when
// the feature is passed over (it is no object or has no "geometry"). A caller that read the
// geometry as a "Point" with numeric [lon, lat] first may give that pair as `point` instead: it
// is the seat, and `geometry` is not read.
struct FeatureView {
  std::string_view key;
  const ql_base::json::Value* geometry = nullptr;
  std::optional<vegetation_geometry::Seat> point = std::nullopt;
};

// One tile's features as positions in the list of feature views, ascending.
struct TileIndices {
  std::string tile_id;
  std::vector<std::size_t> features;
};

// One tile's features, copied.
struct TileFeatures {
  std::string tile_id;
  ql_base::json::Object features;
};

// Every distinct tile id once, in ascending byte order. Without a usable polygon corner every
// tile stays empty and no feature is read; otherwise the first refused feature, in map order,
// fails the whole assignment. The references live as long as `vegetation`.
std::expected<std::vector<TileRefs>, VegetationGeometryError> assign_vegetation_refs(
    std::span<const ql_base::json::Member> vegetation, std::span<const tiles::TileEntry> tiles,
    const ql_base::json::Value& polygon, const config::TilingConfig& config);

// The assignment itself, over feature views; assign_vegetation_refs is this over the members of
// a vegetation map.
std::expected<std::vector<TileIndices>, VegetationGeometryError> assign_vegetation_indices(
    std::span<const FeatureView> features, std::span<const tiles::TileEntry> tiles,
    const ql_base::json::Value& polygon, const config::TilingConfig& config);

// The same assignment with every key and feature copied.
std::expected<std::vector<TileFeatures>, VegetationGeometryError> assign_vegetation_to_tiles(
    std::span<const ql_base::json::Member> vegetation, std::span<const tiles::TileEntry> tiles,
    const ql_base::json::Value& polygon, const config::TilingConfig& config);

// The key under which the deduplication knows a feature: its "id", else its properties' truthy
// "osmid" or "@id", else its rounded seat ("lon,lat" at six decimals); absent when none applies.
std::optional<std::string> feature_key(const ql_base::json::Value& feature);

// The features of an array of per-tile FeatureCollections (null entries allowed), first one per
// key, in the order met. Elements that are no such collection, and keyless features, are passed
// over.
ql_base::json::Object dedup_vegetation_features(const ql_base::json::Array& tile_results);

}  // namespace ql_geo::tiling::vegetation
