// One tile of a prepared site turned into its upload: the tile's geometry becomes the frame
// encoder's input (trees boxed on request), its ground geometry is held to the triangle cap, and
// the per-tile step encodes and archives it with the tile's presence mask and group hashes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"
#include "ql_simprep/site_artifacts/encode.hpp"
#include "ql_simprep/vegetation_box/tree_box_report.hpp"

namespace ql_simprep::site_artifacts {

using ql_geo::tiling::site_assign::layers::TileGeometry;
using ql_geo::tiling::site_assign::layers::TileMesh;

struct TileInput {
  encode::ArtifactInput input;  // borrows the values of the tile's sources
  std::optional<vegetation_box::TreeBoxReport> report;  // present only when trees were boxed
};

// The encoder's input of one tile. `preserve_body_shape`: member maps and attribute objects in
// canonical key order with canonical numbers (facade jobs), otherwise as stored (site uploads).
// The centre (degrees) is read only when boxing trees. The tile's sources keep the member maps
// they build, so the tile must outlive the input.
std::expected<TileInput, std::string> tile_input(TileGeometry& tile, bool box_trees, bool preserve_body_shape,
                                                 double longitude, double latitude);

namespace detail {
// The same; `consume` moves the meshes' coordinate and index lists into the input.
std::expected<TileInput, std::string> tile_input(TileGeometry& tile, bool box_trees, bool preserve_body_shape,
                                                 double longitude, double latitude, bool consume);
}  // namespace detail

// Presence bits of a tile's five groups: 1 buildings, 2 context, 4 ground (a present slot with a
// mesh), 8 vegetation, 16 ground materials (a source with a member).
std::uint8_t presence_mask(const TileGeometry& tile);

// The geographic position of a tile's grid centre from the site origin (its south-west corner).
struct Centre {
  double longitude;
  double latitude;
};
Centre tile_centre(double origin_lon, double origin_lat, std::uint64_t row, std::uint64_t col, double step_m);

struct TileArtifact {
  encode::Artifact artifact;
  std::optional<vegetation_box::TreeBoxReport> report;
  std::uint8_t mask = 0;
  std::array<std::string, 2> hashes;  // "geometries", "context-geometry": 64 hex or empty
};

// The per-tile step from the ground cap on, over a tile's geometry already assembled (its mesh
// lists are moved into the frame's input): every failure is "tile {id}: {message}".
std::expected<TileArtifact, std::string> tile_artifact(TileGeometry& tile, std::string_view tile_id, Centre centre,
                                                       bool box_trees, const encode::ArtifactLimits& limits);

// What the per-tile step reads of a prepared site.
struct PreparedSite {
  const ql_geo::tiling::site_assign::SiteAssignment* assignment = nullptr;
  const ql_geo::tiling::site_assign::layers::SiteLayers* layers = nullptr;
  const ql_geo::tiling::site_assign::id_map::IdMap* geometries_slim = nullptr;
  const ql_geo::tiling::site_assign::id_map::IdMap* context_slim = nullptr;
  double origin_lon = 0;
  double origin_lat = 0;
};

// The whole per-tile step of a site's upload range: the tile's geometry (its failure unchanged),
// then `tile_artifact`.
std::expected<TileArtifact, std::string> site_tile_artifact(const PreparedSite& site, std::size_t index,
                                                            std::uint64_t row, std::uint64_t col,
                                                            std::string_view tile_id, double step_m, bool box_trees,
                                                            const encode::ArtifactLimits& limits);

namespace terrain_cap {

inline constexpr std::uint64_t kMaxGroundTriangles = 500000;

// Refuses ground geometry of more than 500,000 triangles (meshes without indices count none).
std::expected<void, std::string> check_ground(std::span<const TileMesh> ground);

}  // namespace terrain_cap

}  // namespace ql_simprep::site_artifacts
