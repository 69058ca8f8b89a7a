// The site arena: for a range of tiles, the text of each of the five geometry groups of a tile
// request body ("geometries", "context-geometry", "ground-geometry", "vegetation",
// "ground-materials") and the group hash of each, written from what the site prepared once
// (mesh texts, layer entries, terrain slices, leaf cells) without building any JSON value. Tiles
// are written in parallel, each into its own buffer, and gathered in tile order; a facade job
// writes one tile with its target buildings kept in "geometries" and every other building of
// the tile moved among the context entries.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "ql_geo/tiling/site_assign/arena/parts/parts.hpp"
#include "ql_geo/tiling/site_assign/id_map/id_map.hpp"
#include "ql_geo/tiling/site_assign/layers/layers.hpp"
#include "ql_geo/tiling/site_assign/site_assign.hpp"

namespace ql_geo::tiling::site_assign::arena {

using parts::ArenaParts;
using parts::TileBodies;
using parts::TileResult;

// The site's five group documents in slot order (null: the site has none); only the
// "context-geometry" one is read, for entries passed through without coordinates.
using Documents = std::array<const id_map::IdMap*, 5>;

// A facade job's target buildings.
using Selection = std::unordered_set<std::string, id_map::TextHash, std::equal_to<>>;

// Per tile of [start, end), in tile order, its bodies or its first failure; the range message
// when `layer_tile_count` is not the assignment's tile count or the range is not inside it.
std::expected<std::vector<TileResult>, std::string> arena_range_selected(const SiteAssignment& assignment,
                                                                         std::size_t layer_tile_count,
                                                                         const layers::SiteLayers& layers,
                                                                         const Documents& documents,
                                                                         std::uint64_t start, std::uint64_t end,
                                                                         const Selection* selection);

// The joined arena of [start, end) without a selection: what ArenaParts::join makes of
// arena_range_selected, byte for byte and error for error, written without a buffer per tile.
std::expected<ArenaParts, std::string> arena_range_joined(const SiteAssignment& assignment,
                                                          std::size_t layer_tile_count,
                                                          const layers::SiteLayers& layers,
                                                          const Documents& documents, std::uint64_t start,
                                                          std::uint64_t end);

// The joined arena of the one tile at `tile` under the selection of `active_ids`.
std::expected<ArenaParts, std::string> facade_body(const SiteAssignment& assignment, std::size_t layer_tile_count,
                                                   const layers::SiteLayers& layers, const Documents& documents,
                                                   std::uint64_t tile, std::span<const std::string> active_ids);

}  // namespace ql_geo::tiling::site_assign::arena
