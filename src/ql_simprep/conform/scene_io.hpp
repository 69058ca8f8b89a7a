// The texts of a conform or alignment call: the solids document in, the terrain lists checked,
// and the two JSON answers out (compact, keys in their fixed order, doubles in the plain
// writer's number text, a number that is not finite as null).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ql_simprep/conform/conform.hpp"

namespace ql_simprep::conform {

// Solid ids and meshes in the order of the document's object.
struct OrderedSolids {
  std::vector<std::string> ids;
  std::vector<Mesh> meshes;
};

// One JSON object of {id: wire mesh} with nothing but whitespace after it. JSON faults carry
// the reader's position; a repeated id is refused at that key ("duplicate solid id '{}'" with
// its position); then each mesh is read in order and the first failure is "solid {}: {}".
std::expected<OrderedSolids, std::string> read_solids(std::string_view text);

inline constexpr std::string_view kMalformedTerrain =
    "malformed terrain mesh (coordinates/indices not %3 or index OOB)";

// The terrain over caller-owned lists (viewed, not copied): either list empty, a count that is
// not a multiple of 3, an index not below the vertex count or a coordinate that is not finite is
// kMalformedTerrain.
std::expected<TerrainMesh, std::string> terrain(std::span<const double> coordinates,
                                                std::span<const std::uint32_t> indices);

// {"solids":{id:{"coordinates":[...],"indices":[...]}},"sensor_points":[[x,y,z],...],
//  "report":{"seated":n,"passthrough":n,"skipped_off_terrain":n,"skipped_non_finite":n,"max_lift_m":x}}
std::string conform_json(std::span<const std::string> ids, const Conformed& conformed);

// [{"index":i,"kind":"building"|"sensor_point","base_z":x,"terrain_z":x,"residual_m":x},...]
std::string findings_json(std::span<const Finding> findings);

}  // namespace ql_simprep::conform
