// Ground-material identities. A ground-layer leaf identifies one material: its name and the
// exact f64 coordinates of its Polygon and MultiPolygon features (never narrowed: near 16°
// longitude adjacent f32 values lie about 20 cm apart). The layer hash composes the leaves of
// every material at the tile level.
//
//   leaf   "ql-geo/entity/ground-layer/v1", L, name, F, then per polygonal feature depth first:
//          P polygons, per polygon R rings, per ring V positions, per position K components and
//          the K components as f64 (integers as their nearest f64, -0 as +0)
//
// Feature ids, properties and every non-polygonal feature are not hashed: they never reach the
// simulation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ql_base/json/error.hpp"
#include "ql_base/json/value.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::geo_hash_ground {

// The leaf of one material's FeatureCollection.
std::expected<std::string, GeoError> entity_hash_ground_layer(std::string_view material,
                                                              const ql_base::json::Value& collection);

// The leaves of a materials object (material name → FeatureCollection), in ascending byte
// order of the names; the first failing layer ends the call.
std::expected<std::vector<std::string>, GeoError> ground_material_leaves(const ql_base::json::Value& layers);

// The tile-level composition of those leaves (key order never matters).
std::expected<std::string, GeoError> ground_materials_layer_hash(const ql_base::json::Value& layers);

// The leaf of one material's FeatureCollection given as JSON text that the reader has already
// accepted (a span of a read document): the same leaf and the same refusals as the value-tree
// route, read in two passes over the text without building a tree.
std::expected<std::string, GeoError> entity_hash_ground_layer_text(std::string_view material,
                                                                   std::string_view collection);

// The leaves of a materials object given as JSON text: the whole text is read first (a reading
// fault is the reader's error, as parsing it would give), then each material is read and hashed
// on the shared pool; the first failing material in name order is reported.
using TextFault = std::variant<ql_base::json::Error, GeoError>;
std::expected<std::vector<std::string>, TextFault> ground_material_leaves_text(std::string_view text);

}  // namespace ql_geo::geo_hash_ground
