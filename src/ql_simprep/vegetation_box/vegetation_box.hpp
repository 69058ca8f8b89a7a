// A tile's trees as simple solids: every tree entry becomes an upright box of 1.8 m by 1.8 m,
// 3.5 m tall, in the tile's metre frame, standing on the tile's terrain sheets where they reach.
// The tile is taken as a 512 m square about its centre whatever the tiling.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_simprep/vegetation/vegetation.hpp"
#include "ql_simprep/vegetation_box/terrain/terrain.hpp"
#include "ql_simprep/vegetation_box/tree_box_report.hpp"
#include "ql_simprep/vegetation_mesh/vegetation_mesh.hpp"

namespace ql_simprep::vegetation_box {

// One tree: its id and its value (a Point feature in degrees, or a mesh in tile metres).
struct TreeEntry {
  std::string_view id;
  const ql_base::json::Value* value = nullptr;
};

struct TreeBoxes {
  std::vector<vegetation_mesh::VegetationMesh> boxes;  // in entry order
  TreeBoxReport report;
};

// The boxes of `entries` about the tile centre (`longitude`, `latitude`). Trees whose ids are in
// `present_ids` are listed and left out. A centre without a usable frame, an entry that is
// neither a point nor a mesh, or a position that is not finite fails the whole run.
std::expected<TreeBoxes, vegetation::VegetationError> trees_to_boxes(
    std::span<const TreeEntry> entries, const std::optional<terrain::TerrainGroup>& terrain,
    const std::unordered_set<std::string_view>* present_ids, double longitude, double latitude);

// A JSON number, or a JSON string holding a decimal number (surrounding whitespace, a leading
// "+", and inf, infinity or nan in any case allowed); none otherwise.
std::optional<double> number_or_numeric_text(const ql_base::json::Value& value);

}  // namespace ql_simprep::vegetation_box
