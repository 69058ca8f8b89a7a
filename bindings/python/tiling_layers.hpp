// The tile list that hosts pass to the per-tile functions as `tiles_json`: a JSON list of
// {"row", "col", "tileId"} objects, read in input order.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ql_geo/tiling/tiles/tiles.hpp"

namespace quenlor_core::tiling_layers {

// The entries in input order, or the message to raise as ValueError: the reader's text for a
// document that is not a JSON list, "each tile needs row, col, tileId" for a bad element.
inline std::expected<std::vector<ql_geo::tiling::tiles::TileEntry>, std::string> parse_tiles(std::string_view text) {
  return ql_geo::tiling::tiles::parse_tile_list(text);
}

}  // namespace quenlor_core::tiling_layers
