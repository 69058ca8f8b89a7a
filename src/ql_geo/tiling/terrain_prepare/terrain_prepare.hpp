// Terrain entries prepared for slicing: coordinates and triangle indices in native lists, the xy
// box of every triangle (computed once, so slicing never reads coordinates to select), and the
// entry's other members. An entry that cannot be sliced is kept for pass-through.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/site_assign_grid/site_assign_grid.hpp"
#include "ql_geo/tiling/terrain/terrain.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_geo::tiling::terrain_prepare {

using Transform = site_assign_grid::TileAffine;

struct PreparedMesh {
  std::string key;
  ql_base::json::Object siblings;  // members other than the geometry, document order
  std::vector<double> coordinates;
  std::vector<std::pair<double, double>> triangle_min;
  std::vector<std::pair<double, double>> triangle_max;
  std::optional<std::vector<std::uint32_t>> indices;  // present exactly when sliceable
  std::optional<std::pair<std::vector<double>, std::vector<std::uint32_t>>> raw;  // buffer-built, not sliceable
  ql_base::json::Value source;  // the entry as it came (null when there is none)

  // Appends the corner pairs of every complete triangle of `indices`; a NaN on an axis makes
  // both corners of that axis NaN.
  static void bounds(PreparedMesh& mesh, std::span<const std::uint32_t> indices);

  // The entry in a tile: the listed vertices (every vertex when absent) transformed, `indices`
  // copied.
  static terrain::TileMesh rebuild(const PreparedMesh& mesh, const Transform& transform,
                                   std::optional<std::span<const std::uint32_t>> vertices,
                                   std::span<const std::uint32_t> indices, bool whole);

  // An entry without indices, as every tile receives it.
  static terrain::TileMesh passthrough(const PreparedMesh& mesh, const Transform& transform);
};

// One entry of the buffer constructor: its ranges already copied.
struct BufferEntry {
  std::string key;
  std::vector<double> coordinates;
  std::vector<std::uint32_t> indices;
  ql_base::json::Object siblings;
  ql_base::json::Value verbatim;
};

// A JSON array of the values: finite numbers as they are, NaN and infinities as null.
ql_base::json::Value numbers(std::span<const double> values);

class TerrainSlicer {
 public:
  // Prepares every entry of a parsed ground-geometry document; never fails (shapes it cannot
  // slice become pass-through entries).
  static TerrainSlicer from_document(const ql_base::json::Object& entries);
  // Prepares buffer-built entries; never fails.
  static TerrainSlicer from_entries(std::vector<BufferEntry> entries);

  // Checks the host's buffers and cuts them into entries: counts, whole values, then each
  // entry's ranges; a refusal is the message to raise.
  static std::expected<std::vector<BufferEntry>, std::string> buffer_entries(
      std::span<const std::string> keys, std::string_view coordinate_bytes,
      std::span<const std::uint32_t> coordinate_offsets, std::string_view index_bytes,
      std::span<const std::uint32_t> index_offsets, std::vector<ql_base::json::Value>&& siblings,
      std::vector<ql_base::json::Value>&& verbatim);

  // Cuts the terrain per tile (see terrain/slice.cpp); the slicer is only read.
  std::expected<terrain::SlicedTerrain, terrain::AssignError> slice(
      std::span<const tiles::TileEntry> tiles, const config::TilingConfig& config, std::optional<double> margin_m,
      std::span<const std::optional<std::array<double, 4>>> solids,
      std::optional<std::pair<double, double>> site_origin) const;

  const std::vector<PreparedMesh>& meshes() const noexcept { return meshes_; }

 private:
  std::vector<PreparedMesh> meshes_;
};

}  // namespace ql_geo::tiling::terrain_prepare
