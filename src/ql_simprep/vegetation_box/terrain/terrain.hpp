// The terrain sheets a tile's tree boxes stand on: the tile's ground-geometry meshes, checked
// whole before any box is placed, so that a broken sheet refuses the tile instead of letting its
// trees fall to z = 0.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/vegetation/vegetation.hpp"

namespace ql_simprep::vegetation_box::terrain {

struct TerrainSheet {
  std::vector<double> coordinates;     // x, y, z per vertex, tile metres, all finite
  std::vector<std::uint32_t> indices;  // three per triangle, below the sheet's vertex count
};

// One given sheet: its name, coordinates, and indices (absent where the mesh was unreadable).
struct SheetIn {
  std::string_view name;
  std::span<const double> coordinates;
  std::optional<std::span<const std::uint32_t>> indices;
};

struct TerrainGroup {
  std::map<std::string, TerrainSheet> sheets;  // by name in byte order; never empty

  // The sheets in the given order, a later name replacing an earlier one; no group when none is
  // kept. Sheets without indices are passed over; the first malformed sheet refuses the group.
  static std::expected<std::optional<TerrainGroup>, vegetation::VegetationError> from_sheets(
      std::span<const SheetIn> sheets);
};

vegetation::VegetationError malformed(std::string_view sheet, std::string_view field, std::string_view detail);

}  // namespace ql_simprep::vegetation_box::terrain
