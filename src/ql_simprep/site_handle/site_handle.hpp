// One area site prepared once: the tiling decision, the tile grid, the group documents that stay
// (geometries and context geometry without the geometry the packed groups already carry) and
// every per-tile layer (mesh texts, vegetation and ground-material entries, the sliced terrain,
// the leaf-hash cells). Every per-tile answer of the site reads this record and never changes
// it; only the leaf-hash cells are filled, each once, on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql_base/json/value.hpp"
#include "ql_geo/tiling/config/config.hpp"
#include "ql_geo/tiling/site_assign/arena/mesh_text/mesh_text.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"
#include "ql_geo/tiling/terrain_handle/terrain_handle.hpp"
#include "ql_geo/tiling/tiles/tiles.hpp"

namespace ql_simprep::site_handle {

using ql_geo::tiling::config::TilingConfig;
using ql_geo::tiling::site_assign::SiteAssignment;
using ql_geo::tiling::site_assign::arena::mesh_text::MeshGroup;
using ql_geo::tiling::site_assign::id_map::IdMap;
using ql_geo::tiling::site_assign::layers::SiteLayers;
using ql_geo::tiling::terrain_handle::SiteTerrain;
using ql_geo::tiling::tiles::TileEntry;

// The five group documents, keys in source order; absent when the run does not carry the group.
// The build drops the last three once their per-tile layers exist.
struct SiteDocuments {
  std::optional<IdMap> geometries;
  std::optional<IdMap> context_geometry;
  std::optional<ql_base::json::Object> ground_geometry;
  std::optional<ql_base::json::Object> vegetation;
  std::optional<ql_base::json::Object> ground_materials;
};

// What the group reader made of a mesh group document: nothing (no reader ran), the prepared
// group, or a refusal the build reports (a member the packed site names and the document lacks).
using MeshGroupRead = std::optional<std::expected<MeshGroup, std::string>>;

// The group read ahead of the build: nothing for an absent text; "{name}: {reader text}" for a
// text that is not JSON, "{name} must be a JSON object" for another value.
std::expected<std::optional<ql_base::json::Object>, std::string> parse_group(std::optional<std::string_view> text,
                                                                             std::string_view name);

struct Site {
  SiteAssignment assignment;
  std::vector<TileEntry> tiles;
  TilingConfig config;
  SiteDocuments documents;
  SiteLayers layers;
  double site_lon = 0;  // the site frame's origin, degrees: tile centres of the facade frames
  double site_lat = 0;

  // The per-tile layers over the assignment's tiles. `polygon` is read only when vegetation or
  // ground materials are given; `terrain` (a shared handle) replaces a ground-geometry document
  // and its one-entry slice cache is consulted and replaced under the handle's mutex.
  static std::expected<Site, std::string> build(SiteAssignment assignment, std::vector<TileEntry> tiles,
                                                TilingConfig config, SiteDocuments documents,
                                                const ql_base::json::Value& polygon,
                                                std::optional<double> terrain_margin_m, MeshGroupRead geometries,
                                                MeshGroupRead context_geometry, SiteTerrain* terrain);

  std::size_t tile_count() const noexcept { return tiles.size(); }

  // One tile's membership answer as compact JSON: "tile_id", "members", "core", "shrink_band",
  // "demoted", "context", "solids_bbox" (null without a box, a non-finite bound written null).
  std::expected<std::string, std::string> tile_ids_document(std::size_t tile) const;
  // Every tile's document in tile order, as one JSON array.
  std::expected<std::string, std::string> all_tile_ids_document() const;

  // The tile's members re-anchored into its own frame (whole vertices only), with the running
  // value count after each member, starting at 0.
  struct TileCoords {
    std::vector<double> coordinates;
    std::vector<std::uint64_t> offsets;
  };
  std::expected<TileCoords, std::string> tile_coords(std::uint64_t tile) const;

  // The context-geometry ids no tile can place, in the assignment's order.
  std::vector<std::string> undecidable_context_ids() const;

  // The shared refusal of tile-range methods: the range start..end must lie within the tiles
  // the site was assigned over (and the site's two tile counts must agree).
  std::expected<void, std::string> check_range(std::uint64_t start, std::uint64_t end) const;

  // Per tile of the range: the presence mask of the five groups, then the "geometries" and
  // "context-geometry" group hashes. The first failing tile's text in tile order.
  struct Identity {
    std::string present;              // one mask byte per tile
    std::vector<std::string> hashes;  // two per tile
  };
  std::expected<Identity, std::string> identity(std::uint64_t start, std::uint64_t end) const;

  // The joined body arena of the range: every tile's five slots, 5n + 1 offsets, 5n hashes.
  struct Bodies {
    std::string bytes;
    std::vector<std::uint32_t> offsets;
    std::vector<std::string> hashes;
  };
  std::expected<Bodies, std::string> bodies(std::uint64_t start, std::uint64_t end) const;
};

// The tiling sizes a site slices and assigns with: no cell counts, cells of one metre.
inline TilingConfig site_config(double inference_size_m, double context_size_m, double step_m) {
  return TilingConfig{inference_size_m, 0, context_size_m, step_m, 0, 1.0};
}

}  // namespace ql_simprep::site_handle
