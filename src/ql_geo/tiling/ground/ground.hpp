// Ground materials to tiles: a ground-materials document ({layer name: FeatureCollection}, in
// degrees) is distributed whole, feature by feature, to every tile whose context box the
// feature's bounding box strictly overlaps, each copy labelled with its layer's material.
// Nothing is cut here; and the key check that callers run first.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::ground {

// One tile's layers: {layer name: {"type": "FeatureCollection", "features": [...]}} in document
// order, only the layers that gave the tile a feature.
struct TileLayers {
  std::string tile_id;
  ql_base::json::Object layers;
};

// Every distinct tile id once, in ascending byte order. Layers that are no object with an array
// "features", and features that cannot be placed, are passed over; without a usable polygon
// corner every tile stays empty. Never fails.
std::vector<TileLayers> assign_ground_materials_to_tiles(std::span<const ql_base::json::Member> layers,
                                                         std::span<const tiles::TileEntry> tiles,
                                                         const ql_base::json::Value& polygon,
                                                         const config::TilingConfig& config);

// The layer names shaped like registry UUIDs (36 bytes, "-" at 8, 13, 18 and 23, ASCII hex
// digits elsewhere), tested as written, in document order.
std::vector<std::string> validate_ground_material_keys(std::span<const ql_base::json::Member> layers);

// The UUID shape test itself.
bool is_registry_uuid(std::string_view key) noexcept;

}  // namespace ql_geo::tiling::ground
