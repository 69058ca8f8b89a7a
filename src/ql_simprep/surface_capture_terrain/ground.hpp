// The terrain of one group of consecutive captures that carry the same "ground-geometry" text:
// parsed, merged, hashed and indexed once, then shared by every capture of the group. The seat
// terrain (the same object read the way the facade jobs read it, through single precision) is
// prepared only when a capture of the group asks for seating.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ql_geo/geo_hash_terrain/geo_hash_terrain.hpp"
#include "ql_geo/surfgrid/surfgrid.hpp"
#include "ql_geo/terrain_sample/terrain_mesh.hpp"

namespace ql_simprep::surface_capture_terrain {

using ql_geo::terrain_sample::TerrainMesh;
using Prepared = std::expected<std::optional<ql_geo::geo_hash_terrain::MergedTerrain>, std::string>;

struct GroundData {
  Prepared precise;  // at the precision the document gives
  std::expected<std::optional<std::string>, ql_geo::surfgrid::SurfgridError> terrain_hash;  // of `precise`'s mesh
  std::optional<Prepared> seat;  // none: seating was not requested for the group
  bool valid = false;            // the text parsed as a JSON object; otherwise nothing else is set
};

struct GroundMeshes {
  std::optional<std::expected<TerrainMesh, std::string>> culling;  // none: no merged mesh
  std::optional<TerrainMesh> seating;
};

inline constexpr std::string_view kMalformedTerrain =
    "malformed terrain mesh (coordinates/indices not %3 or index OOB)";

// Reads the group's terrain text; `seat` asks for the seat terrain as well.
GroundData prepare_ground(std::string_view text, bool seat);
// How many groups `prepare_ground` has prepared in this process (tests watch the sharing).
std::uint64_t ground_preparations() noexcept;
// The two sampling meshes of a prepared group.
GroundMeshes ground_meshes(const GroundData& ground);

}  // namespace ql_simprep::surface_capture_terrain
