// Terrain per tile: the ground-geometry rules, and the terrain each tile receives from the
// slicer (the triangles that reach its slice box, re-indexed and moved into the tile's frame).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/transforms/transforms.hpp"

namespace ql_geo::tiling::terrain {

using transforms::AssignError;

// One terrain entry as one tile receives it.
struct TileMesh {
  std::string key;
  ql_base::json::Object siblings;       // the entry's other members, in document order
  std::vector<double> coordinates;      // x, y, z per kept vertex, tile frame
  std::vector<std::uint32_t> indices;   // three per kept triangle, numbering `coordinates`
  std::optional<ql_base::json::Value> verbatim;  // emitted in place of the geometry lists
  bool whole = false;                   // every vertex in order and the entry's own indices
};

struct SlicedTerrain {
  std::vector<std::vector<TileMesh>> tiles;  // per tile, in entry order
  std::vector<std::string> tile_ids;
  std::vector<std::string> fallback_tile_ids;  // tiles given every entry whole
};

// "Terrain '{key}': {message}".
AssignError invalid(std::string_view key, std::string message);

// The ground-geometry rules over a document's entries in order; the first broken rule of the
// first failing entry.
std::expected<void, AssignError> validate_terrain(const ql_base::json::Object& entries);

}  // namespace ql_geo::tiling::terrain
