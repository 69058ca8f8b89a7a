/*
 * Checks a ground-geometry document entry by entry and stops at the first broken rule, tagging the
 * message with the entry's key through invalid. For each entry the checks run in order: object
 * shape, then a coordinates array whose count is a positive multiple of three, with every value a
 * finite number. Then come the indices array and its count, its conversion by
 * wire_index::indices_from_json, and each index against the vertex count.
 */
#include "ql_geo/tiling/terrain/terrain.hpp"

#include <cmath>

#include "ql_geo/wire_index/wire_index.hpp"

namespace ql_geo::tiling::terrain {

using ql_base::json::Value;

AssignError invalid(std::string_view key, std::string message) {
  return AssignError::terrain_detail(std::string(key), std::move(message));
}

std::expected<void, AssignError> validate_terrain(const ql_base::json::Object& entries) {
  for (const auto& entry : entries) {
    const std::string_view key = entry.key;
    const Value& mesh = entry.value;
    if (!mesh.is_object()) return std::unexpected(invalid(key, "mesh must be an object"));
    const Value* coords = mesh.find("coordinates");
    if (!coords || !coords->is_array()) return std::unexpected(invalid(key, "coordinates must be an array"));
    const auto& c = coords->as_array();
    // An empty list or a list of 7 values fails here, before any element is examined.
    if (c.empty() || c.size() % 3 != 0)
      return std::unexpected(invalid(
          key, "coordinates has " + std::to_string(c.size()) + " values; require a non-empty list of xyz triples"));
    for (const Value& v : c)
      if (!v.is_number() || !std::isfinite(v.to_double()))
        return std::unexpected(invalid(key, "coordinates must contain only finite numbers"));
    const Value* idx = mesh.find("indices");
    if (!idx || !idx->is_array()) return std::unexpected(invalid(key, "indices must be an array"));
    const auto& ix = idx->as_array();
    if (ix.empty() || ix.size() % 3 != 0)
      return std::unexpected(
          invalid(key, "indices has " + std::to_string(ix.size()) + " values; require a non-empty list of triangles"));
    auto read = wire_index::indices_from_json(ix);
    if (!read) return std::unexpected(invalid(key, read.error().message()));
    // Example: 12 coordinate values give 4 vertices, so any index of 4 or more is refused.
    const std::uint64_t vertices = c.size() / 3;
    for (std::uint32_t i : *read)
      if (i >= vertices)
        return std::unexpected(invalid(key, "index " + std::to_string(i) + " out of range: the mesh has " +
                                                std::to_string(vertices) + " vertices"));
  }
  return {};
}

}  // namespace ql_geo::tiling::terrain
