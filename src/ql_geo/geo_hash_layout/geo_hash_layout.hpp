// The sensor-layout identity: which sensors a surface synthesis produces and in which order.
// Two syntheses with one layout identity return values that align index for index.
//
//   "ql-geo/sensor-layout/v1", surfgrid_version (u32), N, the N entity leaves in walk order
//   (never sorted), 0 | 1 + terrain leaf, mode tag (framed), grid_size, offset, min_coverage
//   (f64, -0.0 as +0.0), max_sensors (u64), partial_cells (u8), mesh-cleaning tag (framed)
//
// `emit_cell_tris` only decides whether render triangles ride along, so it is not hashed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_geo/geo_error.hpp"
#include "ql_geo/mesh_clean/mesh_cleaning.hpp"

namespace ql_geo::geo_hash_layout {

// Which surfaces get sensors; the number is the mode's stored byte.
enum class LayoutMode : std::uint8_t { Facades = 0, Roofs = 1, All = 2 };
std::string_view tag(LayoutMode mode);

// The synthesis parameters the identity reads (and emit_cell_tris, which it does not). The
// callers validate them; the hash applies no range rule.
struct LayoutParams {
  LayoutMode mode = LayoutMode::Facades;
  double grid_size = 0.0;
  double offset = 0.0;
  std::uint32_t max_sensors = 0;
  bool partial_cells = true;
  double min_coverage = 0.05;
  bool emit_cell_tris = true;
  mesh_clean::MeshCleaning mesh_cleaning = mesh_clean::MeshCleaning::Auto;
  std::uint32_t surfgrid_version = 7;
};

// Checks in preimage order: entity hashes, terrain hash, then the three floats (non-finite
// refused naming the field).
std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const LayoutParams& params);
std::expected<std::string, GeoError> sensor_layout_hash(std::span<const std::string_view> entity_hashes,
                                                        std::optional<std::string_view> terrain_hash,
                                                        const LayoutParams& params);

}  // namespace ql_geo::geo_hash_layout
