// The one canonical merge of terrain patches: patches ordered by their own mesh leaves (then by
// the bit patterns of their coordinates, then by their indices), concatenated, indices rebased.
// Any map order and any serializer give the same merged mesh, so the merged mesh and its leaf
// never disagree. A scene without terrain is the absence of terrain, never an empty merge.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ql_base/digest/digest.hpp"
#include "ql_geo/geo_error.hpp"

namespace ql_geo::geo_hash_terrain {

// One patch: x, y, z per vertex (tile-local metres) and triangle indices into its own vertices.
struct TerrainPatch {
  std::span<const double> coordinates;
  std::span<const std::uint32_t> indices;
};

struct MergedTerrain {
  std::vector<double> coordinates;  // copied exactly, never narrowed
  std::vector<std::uint32_t> indices;
};

// Fails with the first patch's mesh-leaf error in input order, or NotHashable for no patches or
// counts beyond the u32 vertex range.
std::expected<MergedTerrain, GeoError> merge_terrain_mesh(std::span<const TerrainPatch> entries);

// The mesh leaf digest of the merged terrain (the packing rules apply again to the merge).
std::expected<ql_base::digest::Sha256, GeoError> merge_terrain_leaf(std::span<const TerrainPatch> entries);

}  // namespace ql_geo::geo_hash_terrain
